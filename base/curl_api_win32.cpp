/*
 * Fills the function table with the addresses of the linked libcurl functions and runs curl's
 * global setup, both once, on the first Load.
 */
#include "base/curl_api.hpp"

namespace lumrik::base::curlapi {

// Linked statically here: nothing to load.
Result<const Functions*> Load() {
  static const Functions functions = [] {
    // Filled by position, so the order must follow the fields of Functions: swapping two entries
    // of the same type, such as multi_cleanup and multi_wakeup, would still compile.
    Functions f{&::curl_global_init,
                &::curl_easy_init,
                &::curl_easy_cleanup,
                &::curl_easy_setopt,
                &::curl_easy_strerror,
                &::curl_multi_init,
                &::curl_multi_cleanup,
                &::curl_multi_add_handle,
                &::curl_multi_remove_handle,
                &::curl_multi_perform,
                &::curl_multi_poll,
                &::curl_multi_wakeup,
                &::curl_multi_info_read,
                &::curl_slist_append,
                &::curl_slist_free_all,
                &::curl_url,
                &::curl_url_dup,
                &::curl_url_cleanup,
                &::curl_url_get,
                &::curl_url_set,
                &::curl_free};
    f.global_init(CURL_GLOBAL_DEFAULT);
    return f;
  }();
  return &functions;
}

}  // namespace lumrik::base::curlapi

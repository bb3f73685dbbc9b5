/*
 * Opens libcurl on the first Load, fills the function table by symbol name and runs curl's global
 * setup. The outcome, table or error, is kept for the life of the process, so a failed load is not
 * tried again.
 */
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/curl_api.hpp"

namespace lumrik::base::curlapi {

namespace {

// The soname the build's headers belong to; libcurl has kept it since 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

Result<Functions> Open() {
  // RTLD_NOW makes unresolved references fail here rather than in the middle of a later request.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);  // never closed
  if (!lib) return Failf("load {}: {}", kLibrary, ::dlerror());
  std::string missing;
  // Takes the signature from the table's field and gathers absent names, so that one error lists
  // them all.
  auto find = [&]<class F>(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn) missing += missing.empty() ? name : std::string(", ") + name;
  };
  Functions f{};
  find(f.global_init, "curl_global_init");
  find(f.easy_init, "curl_easy_init");
  find(f.easy_cleanup, "curl_easy_cleanup");
  find(f.easy_setopt, "curl_easy_setopt");
  find(f.easy_strerror, "curl_easy_strerror");
  find(f.multi_init, "curl_multi_init");
  find(f.multi_cleanup, "curl_multi_cleanup");
  find(f.multi_add_handle, "curl_multi_add_handle");
  find(f.multi_remove_handle, "curl_multi_remove_handle");
  find(f.multi_perform, "curl_multi_perform");
  find(f.multi_poll, "curl_multi_poll");
  find(f.multi_wakeup, "curl_multi_wakeup");
  find(f.multi_info_read, "curl_multi_info_read");
  find(f.slist_append, "curl_slist_append");
  find(f.slist_free_all, "curl_slist_free_all");
  find(f.url, "curl_url");
  find(f.url_dup, "curl_url_dup");
  find(f.url_cleanup, "curl_url_cleanup");
  find(f.url_get, "curl_url_get");
  find(f.url_set, "curl_url_set");
  find(f.free, "curl_free");
  // Must come before the first call through the table, since global_init itself may be null.
  if (!missing.empty()) return Failf("load {}: missing {}", kLibrary, missing);
  f.global_init(CURL_GLOBAL_DEFAULT);
  return f;
}

}  // namespace

Result<const Functions*> Load() {
  // Threads that arrive during the first call wait for it to finish, and the returned pointer into
  // this static stays valid.
  static const Result<Functions> loaded = Open();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace lumrik::base::curlapi

/*
 * Builds the Local API's HTTP handler from the run command's options. One client is shared by the
 * handler and the runtime routes, which are registered through a callback that receives the
 * router.
 */
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/localapi/localapi.hpp"

namespace lumrik::app {

base::HttpHandler NewLocalAPIHandler(LocalAPIHandlerOptions options) {
  auto client = localapi::NewClient({.BaseURL = options.ClientBaseURL});
  // The cast gives null when the runtime is absent or does not implement BrowserRuntime; the
  // routes are then registered with a null runtime.
  auto runtime = std::dynamic_pointer_cast<localapi::BrowserRuntime>(options.Runtime);
  localapi::Options lo;
  lo.Client = client;
  lo.AdvertisedBaseURL = options.AdvertisedBaseURL;
  lo.RegisterRuntimeRoutes = [client, runtime,
                              update = std::move(options.UpdateRequired)](base::Router* mux) {
    localapi::RegisterRuntimeRoutes(
        mux, {.Client = client, .Runtime = runtime, .UpdateRequired = update});
  };
  return localapi::NewHandler(std::move(lo));
}

}  // namespace lumrik::app

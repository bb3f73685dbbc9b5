// Opening a page outside the control window ("/fe-bridge/system/open-page"): only an
// absolute http or https address with a host, written so that no blank, quote or
// control character reaches the shell that hands it to the default browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

struct openPageRequest {
  std::string URL;
};
struct openPageResponse {
  bool OK = false;
};

// Opens a page in the user's default browser.
using pageOpener = std::function<base::Result<>(std::string_view url)>;

// The address in its normal form, with every blank, quote and other character that a
// command line could split or end an argument on percent-encoded. Refusals are apiErrors
// (400).
base::Result<std::string> normalizeOpenPageURL(std::string_view raw);

// 503 without an opener; the opener's own failure is 500 "could not open page".
base::Result<openPageResponse> openPage(const pageOpener& opener, const openPageRequest& req);

void registerPageRoutes(routeTable& table, const shared_runtime& rt);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::openPageRequest> {
  using T = frontendbridge::openPageRequest;
  static constexpr auto fields = std::tuple{Field("url", &T::URL)};
};
template <>
struct Record<frontendbridge::openPageResponse> {
  using T = frontendbridge::openPageResponse;
  static constexpr auto fields = std::tuple{Field("ok", &T::OK)};
};
}  // namespace lumrik::base::json

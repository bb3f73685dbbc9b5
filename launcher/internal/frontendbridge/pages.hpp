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

struct OpenPageRequest {
  std::string URL;
};
struct OpenPageResponse {
  bool OK = false;
};

// Opens a page in the user's default browser.
using PageOpener = std::function<base::Result<>(std::string_view url)>;

// The address in its normal form, with every blank, quote and other character that a
// command line could split or end an argument on percent-encoded. Refusals are apiErrors
// (400).
base::Result<std::string> NormalizeOpenPageURL(std::string_view raw);

// 503 without an opener; the opener's own failure is 500 "could not open page".
base::Result<OpenPageResponse> OpenPage(const PageOpener& opener, const OpenPageRequest& req);

void RegisterPageRoutes(RouteTable& table, const SharedRuntime& rt);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
template <>
struct Record<frontendbridge::OpenPageRequest> {
  using T = frontendbridge::OpenPageRequest;
  static constexpr auto fields = std::tuple{Field("url", &T::URL)};
};
template <>
struct Record<frontendbridge::OpenPageResponse> {
  using T = frontendbridge::OpenPageResponse;
  static constexpr auto fields = std::tuple{Field("ok", &T::OK)};
};
}  // namespace lumrik::base::json

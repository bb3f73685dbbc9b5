#include "base/transfer_url.hpp"

#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace lumrik::base::url {

namespace {

bool IsLoopbackLiteral(const std::string& host) {
  auto ip = ipaddr::ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace

TransferURLVerdict CheckTransferURL(std::string_view text) {
  auto u = Parse(text);
  // Any "#" counts as a fragment, an empty one too.
  if (!u || u->Hostname().empty() || u->user || text.find('#') != std::string_view::npos ||
      !u->opaque.empty())
    return TransferURLVerdict::kInvalid;
  if (u->scheme == "https") return TransferURLVerdict::kOK;
  if (u->scheme == "http") {
    std::string host = text::ToLowerASCII(u->Hostname());
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || IsLoopbackLiteral(host)) return TransferURLVerdict::kOK;
  }
  return TransferURLVerdict::kUnsafe;
}

}  // namespace lumrik::base::url

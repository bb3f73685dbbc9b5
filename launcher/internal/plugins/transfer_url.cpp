/*
 * Accepts an address that has a host and no user part, fragment or opaque form if it is https, or
 * plain http to this machine, which is judged from the host text alone without resolving names.
 */
#include "launcher/internal/plugins/transfer_url.hpp"

#include <arpa/inet.h>

#include "base/text.hpp"
#include "base/url.hpp"

namespace lumrik::plugins {

namespace {

bool IsLoopbackLiteral(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 &= b[i] == 0;
    if (zero10 && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;  // IPv4-mapped
    for (int i = 0; i < 15; ++i)
      if (b[i] != 0) return false;
    return b[15] == 1;
  }
  return false;
}

}  // namespace

TransferURLVerdict CheckTransferURL(std::string_view text) {
  auto u = base::url::Parse(text);
  // Any "#" counts as a fragment, an empty one too.
  if (!u || u->Hostname().empty() || u->user || text.find('#') != std::string_view::npos ||
      !u->opaque.empty())
    return TransferURLVerdict::kInvalid;
  if (u->scheme == "https") return TransferURLVerdict::kOK;
  if (u->scheme == "http") {
    std::string host = base::text::ToLowerASCII(u->Hostname());
    // One trailing dot is dropped, so "localhost." matches too.
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || IsLoopbackLiteral(host)) return TransferURLVerdict::kOK;
  }
  return TransferURLVerdict::kUnsafe;
}

}  // namespace lumrik::plugins

// The rule for transfer addresses that the cloud hands out (pre-signed object-storage
// addresses, plugin packages): "https" to any host, or "http" to localhost or a loopback
// address literal; never user information, a fragment or an opaque form.
#pragma once

#include <string_view>

namespace lumrik::base::url {

// "invalid" for a malformed address, "unsafe" for one that breaks the scheme rule, so
// callers can word each.
enum class TransferURLVerdict { kOK, kInvalid, kUnsafe };
TransferURLVerdict CheckTransferURL(std::string_view text);

}  // namespace lumrik::base::url

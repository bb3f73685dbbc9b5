// Data protected for the current user: only the same user on the same machine can read
// it back (Windows: CryptProtectData and CryptUnprotectData).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::credential {

class UserDataProtection {
 public:
  virtual ~UserDataProtection() = default;
  // entropy is bound to the protected blob: Unprotect must be given the same bytes.
  virtual base::Result<std::string> Protect(std::string_view data,
                                            std::string_view entropy) const = 0;
  virtual base::Result<std::string> Unprotect(std::string_view blob,
                                              std::string_view entropy) const = 0;
};

// The current user's protection. On POSIX: AES-256-GCM under a random 32-byte key kept in
// the file "data-protection.key" of mode 0600 in per_user_root, created on first Protect.
std::shared_ptr<const UserDataProtection> NewUserDataProtection(std::string per_user_root);

}  // namespace lumrik::credential

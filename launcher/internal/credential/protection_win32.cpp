// Per-user data protection through DPAPI: only the same Windows user on the same machine
// unprotects what was protected.
#include <windows.h>
// After windows.h, whose types it needs.
#include <wincrypt.h>

#include <memory>

#include "launcher/internal/credential/protection.hpp"

namespace lumrik::credential {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Borrows the bytes without copying, so they must outlive the DATA_BLOB. The cast is there because
// the struct has no const pointer; the calls below only read through it.
DATA_BLOB Blob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes over a buffer that DPAPI allocated and the caller must free with LocalFree. It is wiped
// first, as after Unprotect it holds the plain data.
std::string Take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

class DpapiProtection final : public UserDataProtection {
 public:
  Result<std::string> Protect(std::string_view data, std::string_view entropy) const override {
    DATA_BLOB in = Blob(data), salt = Blob(entropy), out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail where it would otherwise show a prompt.
    if (!::CryptProtectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return Fail(base::Errorf("protect data: Windows error {}", ::GetLastError()));
    return Take(out);
  }

  Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) const override {
    DATA_BLOB in = Blob(blob), salt = Blob(entropy), out{};
    if (!::CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out))
      return Fail(base::Errorf("unprotect data: Windows error {}", ::GetLastError()));
    return Take(out);
  }
};

}  // namespace

// The root is unused because Windows keeps the keys itself; no key file is created here.
std::shared_ptr<const UserDataProtection> NewUserDataProtection(std::string /*per_user_root*/) {
  return std::make_shared<const DpapiProtection>();
}

}  // namespace lumrik::credential

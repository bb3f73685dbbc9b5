// Windows: the queries of the launcher's own process token.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <vector>

#include "base/win32_text.hpp"
#include "internal/browserprivilege/browserprivilege.hpp"

namespace lumrik::browserprivilege {

namespace {

// Call it straight after the failing API call, before another call can overwrite the thread's last
// error.
base::Error LastError() { return base::Error(base::win32::SystemMessage(GetLastError())); }

// For classes with a fixed-size answer; T must be the type Windows defines for cls, since
// sizeof(value) is passed as the buffer length.
template <class T>
base::Result<T> Query(TOKEN_INFORMATION_CLASS cls) {
  T value{};
  DWORD size = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), cls, &value, sizeof(value), &size))
    return base::Fail(LastError());
  return value;
}

base::Result<std::vector<BYTE>> QueryVariable(TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  // This call is meant to fail: without a buffer it only reports the needed size. Its result is
  // ignored, and a real failure shows up in the second call.
  GetTokenInformation(GetCurrentProcessToken(), cls, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(GetCurrentProcessToken(), cls, buf.data(), size, &size))
    return base::Fail(LastError());
  return buf;
}

}  // namespace

TokenQueries ProcessToken() {
  TokenQueries q;
  q.elevation_type = []() -> base::Result<ElevationType> {
    auto type = LUMRIK_TRY(Query<TOKEN_ELEVATION_TYPE>(TokenElevationType));
    // The cast relies on ElevationType using the same values, 1 to 3, as TOKEN_ELEVATION_TYPE.
    return static_cast<ElevationType>(type);
  };
  q.elevated = []() -> base::Result<bool> {
    auto elevation = LUMRIK_TRY(Query<TOKEN_ELEVATION>(TokenElevation));
    return elevation.TokenIsElevated != 0;
  };
  q.administrators_enabled = []() -> base::Result<bool> {
    auto buf = LUMRIK_TRY(QueryVariable(TokenGroups));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const auto& g = groups->Groups[i];
      // Being listed is not enough: a deny-only Administrators entry lacks SE_GROUP_ENABLED and
      // does not count.
      if (IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid) && (g.Attributes & SE_GROUP_ENABLED))
        return true;
    }
    return false;
  };
  q.medium_integrity = []() -> base::Result<bool> {
    DWORD size = 0;
    // The size query must fail with exactly ERROR_INSUFFICIENT_BUFFER; success, another error or a
    // size below 16 ends the check.
    if (GetTokenInformation(GetCurrentProcessToken(), TokenIntegrityLevel, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < 16)
      return base::Failf("cannot inspect filtered Chromium integrity: {}",
                         base::win32::SystemMessage(GetLastError()));
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(GetCurrentProcessToken(), TokenIntegrityLevel, buf.data(), size,
                             &size))
      return base::Fail(LastError());
    PSID medium = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-16-8192", &medium)) return base::Fail(LastError());
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buf.data());
    // Equality, not a minimum: a high label, S-1-16-12288, gives false too. medium must stay
    // allocated until the comparison is done.
    const bool same = label->Label.Sid && EqualSid(label->Label.Sid, medium);
    LocalFree(medium);
    return same;
  };
  return q;
}

}  // namespace lumrik::browserprivilege

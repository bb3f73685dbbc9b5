// Text rules of LumrikNative that need no operating system: strict UTF conversions,
// number readers, identifiers, time text, the path text rules and the names derived
// from them. Strings are UTF-16 (char16_t, the width of Windows' wchar_t).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumrik::native {

using WString = std::u16string;
using WView = std::u16string_view;

// Strict conversions: invalid UTF-8 (overlong forms, encoded surrogates, beyond U+10FFFF,
// truncated sequences) and unpaired surrogates are refused.
std::optional<WString> Utf8ToWide(std::string_view text);
std::optional<std::string> WideToUtf8(WView text);

inline constexpr char16_t kInvalidUtf8[] = u"Invalid UTF-8";
inline constexpr char16_t kInvalidUnicode[] = u"Invalid Unicode";

// ASCII text to UTF-16 (messages and formats are ASCII).
WString Widen(std::string_view ascii);
// UTF-16 to UTF-8 with unpaired surrogates replaced; for diagnostics and tests only.
std::string Narrow(WView text);

// "%ls (Windows %lu)".
WString WindowsErrorText(WView message, std::uint32_t code);

// Leading blanks and a sign allowed, reading stops at the first other character, no digits
// give 0; digits beyond the signed 64-bit range saturate.
std::int64_t ReadLenientInt64(WView text);
// The whole text must be a signed base-10 number (leading blanks and a sign allowed)
// that fits into 64 bits.
std::optional<std::int64_t> ReadStrictInt64(WView text);

std::string HexLower(const unsigned char* bytes, std::size_t count);

// The 32 lower-case hexadecimal digits of a GUID text such as "{0A1B...}".
WString InstallationIdFromGuidText(WView guid_text);
bool ValidInstallationId(WView text);
bool ValidDigest(WView text);
// "%04u-%02u-%02uT%02u:%02u:%02uZ".
WString TimeText(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                 unsigned second);

// Case folding for path comparisons; the Windows side passes the system's own.
using FoldFn = char16_t (*)(char16_t);
char16_t FoldAscii(char16_t c);
bool EqualFold(WView a, WView b, FoldFn fold = FoldAscii);
bool StartsWithFold(WView text, WView prefix, FoldFn fold = FoldAscii);

// The length at which a text is cut to at most limit UTF-16 units: one less where the cut
// would part a surrogate pair, so that no lone high surrogate is left behind.
std::size_t CutLength(WView text, std::size_t limit);

// First step of the plain path rule: an absolute path on a lettered drive, of 4 to 999
// characters, without "/", a second ":", ".." or "." elements, empty elements, elements
// ending in a dot or a blank, or device names (forms that Windows rewrites or sends to a
// device behind the later checks' back).
bool PlainPathText(WView path);
// An element that Windows opens as a device whatever the directory: CON, PRN, AUX, NUL,
// COM1-9, LPT1-9 (also with a superscript digit), CONIN$ and CONOUT$, in any letter case,
// alone or before an extension or trailing blanks.
bool IsReservedDeviceName(WView element);
inline constexpr char16_t kExpectedPlainPath[] = u"Expected absolute plain local path";

// The lengths of the prefixes that the path's levels end at: every "\" from the fourth
// character on (or from the end of a longer volume root), and the end of the path.
std::vector<std::size_t> LevelEnds(WView path, std::size_t root_length = 3);

// The volume part of a full path, "C:\" or "\\server\share\" (with or without the "\\?\"
// prefix); 0 for every other form.
std::size_t VolumeRootLength(WView full_path);

// True when path equals root or lies below it (the next character is "\").
bool IsUnderRoot(WView path, WView root, FoldFn fold = FoldAscii);

// Component paths of the installation records; gives the refusal or an empty text.
WString CheckRelativeComponentPath(WView path);

// The length and volume-root rules of the owned-tree removal; gives the refusal or empty.
WString OwnedPathRule(WView path);

// Protected-directory access list with one trustee. The trustee must be "AU" or a SID text
// (here only its alphabet is checked; the Windows side also converts it); nullopt otherwise.
bool TrusteeTextAcceptable(WView trustee);
std::optional<WString> ProtectedAccessList(WView trustee);
inline constexpr char16_t kProtectedAccessListTemplate[] =
    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;%ls)(A;OICI;FRFX;;;OW)";
inline constexpr std::size_t kMaxTrusteeLength = 438;
inline constexpr char16_t kInvalidTrustee[] = u"Invalid protected directory trustee";

// The guard file and the temporary copy inside a directory.
WString GuardFilePath(WView directory, WView guid_text);
WString TemporaryCopyPath(WView directory, WView guid_text);

// The bytes the maintenance mutex name digests: the scope, one zero byte, the lower-cased
// canonical installation path.
std::string MaintenanceDigestInput(std::string_view scope_utf8, std::string_view lowered_path_utf8);
WString MaintenanceMutexName(std::string_view digest_hex);
inline constexpr char16_t kMaintenanceMutexSecurity[] =
    u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)(A;;0x00100001;;;OW)";

// The directory itself, then each parent up to and including the volume root ("C:\").
std::vector<WString> SelfAndAncestors(WView path);

// The client images whose processes block an installation.
bool IsClientImage(WView image_name);

}  // namespace lumrik::native

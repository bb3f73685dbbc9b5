/*
 * Converts between UTF-8 and UTF-16, reads signed decimal numbers, and checks or builds the texts
 * of identifiers, times, paths, access lists and mutex names. The functions keep no state between
 * calls and touch no file or system object, so each result depends on the arguments alone. Bad
 * input comes back as nullopt, false, 0 or a refusal message, and where a message is returned an
 * empty text means accepted. Variants share one worker: both UTF-16 to UTF-8 conversions use the
 * same code point walker, both number readers the same scanner, and both path checks the same
 * device name test. Comparisons take the folding function as an argument and apply it to one
 * UTF-16 unit at a time.
 */
#include "native/core/native_text.hpp"

#include <limits>

namespace lumrik::native {

std::optional<WString> Utf8ToWide(std::string_view text) {
  WString out;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; a stray
    // continuation byte also ends in the refusal below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra, so it must be inside the text before the loop
    // reads it.
    if (i + extra >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not settle validity: E0 80 80 decodes to 0, below min 0x800, and F4
    // 90 80 80 decodes to 0x110000, beyond the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Beyond 16 bits the value is split into a surrogate pair: U+1F600 leaves 0xF600, whose upper
    // ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16 code points; unpaired surrogates come back as nullopt.
template <typename Fn>
bool ForEachCodePoint(WView text, Fn&& fn) {
  // The callback's result counts only for an unpaired surrogate, where false stops the walk; for a
  // valid code point it is ignored. A high surrogate without its partner uses up one unit, so the
  // unit after it is still examined in its own right.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        fn(static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
        ++i;
        continue;
      }
      if (!fn(std::nullopt)) return false;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      if (!fn(std::nullopt)) return false;
    } else {
      fn(static_cast<char32_t>(c));
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> WideToUtf8(WView text) {
  std::string out;
  // Only a starting size: a single UTF-16 unit can become three bytes, and the string then grows.
  out.reserve(text.size());
  const bool ok = ForEachCodePoint(text, [&](std::optional<char32_t> cp) {
    if (!cp) return false;
    AppendUtf8(out, *cp);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Each char is converted by value, so the input has to be ASCII; where char is signed, a byte such
// as 0xE9 would widen to 0xFFE9.
WString Widen(std::string_view ascii) { return WString(ascii.begin(), ascii.end()); }

// The callback accepts every unit, so the walk reaches the end and each unpaired surrogate turns
// into U+FFFD instead of failing the conversion.
std::string Narrow(WView text) {
  std::string out;
  ForEachCodePoint(text, [&](std::optional<char32_t> cp) {
    AppendUtf8(out, cp.value_or(0xFFFD));
    return true;
  });
  return out;
}

WString WindowsErrorText(WView message, std::uint32_t code) {
  WString out(message);
  out += u" (Windows ";
  out += Widen(std::to_string(code));
  out += u")";
  return out;
}

namespace {

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// end is the index after the last digit, or 0 when there were none, which lets the strict reader
// detect leftover text.
struct Scanned {
  std::int64_t value = 0;
  std::size_t end = 0;
  bool digits = false;
  bool overflow = false;
};

Scanned ScanInt64(WView text) {
  Scanned s;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    s.digits = true;
    const int d = text[i] - u'0';
    // Tests for overflow before multiplying, since signed overflow is undefined. Division
    // truncates toward zero, which makes the bound exact: with acc at -922337203685477580, the
    // digit 8 still fits and gives the minimum, while 9 raises the bound to -922337203685477579
    // and is refused.
    if (acc < (kMin + d) / 10) {
      s.overflow = true;
      // With acc at the minimum every further digit lands in this branch again, so the loop runs
      // on and end still covers the whole digit run.
      acc = kMin;
    } else if (!s.overflow) {
      acc = acc * 10 - d;
    }
  }
  s.end = s.digits ? i : 0;
  if (s.overflow) {
    s.value = negative ? kMin : std::numeric_limits<std::int64_t>::max();
  } else if (!negative) {
    // "9223372036854775808" without a minus fits the negative accumulator but has no positive
    // counterpart; negating it would overflow, so it saturates.
    if (acc == kMin) {
      s.overflow = true;
      s.value = std::numeric_limits<std::int64_t>::max();
    } else {
      s.value = -acc;
    }
  } else {
    s.value = acc;
  }
  return s;
}

}  // namespace

std::int64_t ReadLenientInt64(WView text) { return ScanInt64(text).value; }

std::optional<std::int64_t> ReadStrictInt64(WView text) {
  const Scanned s = ScanInt64(text);
  // Comparing end with the size refuses anything after the digits, trailing blanks included; "12 "
  // fails here, while the lenient reader gives 12.
  if (!s.digits || s.overflow || s.end != text.size()) return std::nullopt;
  return s.value;
}

// The high half of each byte comes first, so 0xAF becomes "af".
std::string HexLower(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

namespace {

bool IsHexDigit(char16_t c) {
  return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
bool IsLowerHex(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f'); }

bool AllLowerHex(WView text, std::size_t length) {
  if (text.size() != length) return false;
  for (char16_t c : text) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

}  // namespace

// Keeps the hexadecimal digits, folded to lower case, and drops braces, hyphens and everything
// else. The number of digits is not checked here; ValidInstallationId tests for exactly 32 and
// refuses upper case.
WString InstallationIdFromGuidText(WView guid_text) {
  WString out;
  for (char16_t c : guid_text) {
    if (IsHexDigit(c)) out.push_back(FoldAscii(c));
  }
  return out;
}

bool ValidInstallationId(WView text) { return AllLowerHex(text, 32); }
bool ValidDigest(WView text) { return AllLowerHex(text, 64); }

namespace {

void AppendPadded(WString& out, unsigned value, int width) {
  std::string digits = std::to_string(value);
  // width is a minimum: 7 with width 2 gives "07", and a longer number is kept whole. The
  // comparison also keeps the unsigned subtraction from wrapping.
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  out += Widen(digits);
}

}  // namespace

// The fields are neither range-checked nor converted, and "Z" is appended regardless, so the
// caller has to pass UTC values.
WString TimeText(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                 unsigned second) {
  WString out;
  AppendPadded(out, year, 4);
  out += u'-';
  AppendPadded(out, month, 2);
  out += u'-';
  AppendPadded(out, day, 2);
  out += u'T';
  AppendPadded(out, hour, 2);
  out += u':';
  AppendPadded(out, minute, 2);
  out += u':';
  AppendPadded(out, second, 2);
  out += u'Z';
  return out;
}

char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool EqualFold(WView a, WView b, FoldFn fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(WView text, WView prefix, FoldFn fold) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix, fold);
}

std::size_t CutLength(WView text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[limit] can be read because the text is longer than limit here. For "a" followed by a
  // surrogate pair, limit 2 would split the pair and gives 1; limit 3 keeps all three units.
  const bool parts_pair = limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF &&
                          text[limit] >= 0xDC00 && text[limit] <= 0xDFFF;
  return parts_pair ? limit - 1 : limit;
}

bool IsReservedDeviceName(WView element) {
  // The extension goes first and trailing blanks after it, so "nul .txt" is reduced to "NUL".
  WView base = element.substr(0, element.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  WString upper;
  for (char16_t c : base)
    upper.push_back((c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c);
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL" ||
      upper == u"CONIN$" || upper == u"CONOUT$")
    return true;
  // Exactly four characters are required, so "COM10" is an ordinary name, and the digit test below
  // lets "COM0" through as well.
  if (upper.size() != 4 || !(upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) return false;
  const char16_t digit = upper[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

bool PlainPathText(WView path) {
  if (path.size() < 4 || path.size() > 999) return false;
  const bool letter = (path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z');
  if (!letter || path[1] != u':' || path[2] != u'\\') return false;
  // The search starts after the drive's own colon, so any colon found is a second one.
  if (path.substr(2).find_first_of(u":/") != WView::npos) return false;
  // The first search refuses every element that begins with two dots, "..name" included. A final
  // "\." is not matched here but fails the trailing dot test in the loop.
  if (path.find(u"\\..") != WView::npos || path.find(u"\\.\\") != WView::npos) return false;
  // Every element after the drive must be a name that Windows keeps as written.
  std::size_t start = 3;
  // start may equal the size: after a trailing backslash one more round sees an empty element and
  // refuses the path.
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == WView::npos) end = path.size();
    const WView element = path.substr(start, end - start);
    if (element.empty() || element.back() == u'.' || element.back() == u' ' ||
        IsReservedDeviceName(element))
      return false;
    start = end + 1;
  }
  return true;
}

// For "C:\a\bc" the result is 4 and 7, the lengths of "C:\a" and of the whole path. A path shorter
// than root_length gives an empty list.
std::vector<std::size_t> LevelEnds(WView path, std::size_t root_length) {
  std::vector<std::size_t> ends;
  for (std::size_t i = root_length; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') ends.push_back(i);
  }
  return ends;
}

std::size_t VolumeRootLength(WView full_path) {
  std::size_t at = 0;
  bool unc = false;
  // The longer prefix must be tested first, because "\\?\UNC\" also starts with "\\?\", and both
  // start with the plain "\\" tested last.
  if (full_path.starts_with(u"\\\\?\\UNC\\")) {
    at = 8, unc = true;
  } else if (full_path.starts_with(u"\\\\?\\")) {
    at = 4;
  } else if (full_path.starts_with(u"\\\\.\\")) {
    return 0;  // the device namespace
  } else if (full_path.starts_with(u"\\\\")) {
    at = 2, unc = true;
  }
  if (!unc) {
    const WView rest = full_path.substr(at);
    const bool drive =
        rest.size() >= 3 && rest[1] == u':' && rest[2] == u'\\' &&
        ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'));
    return drive ? at + 3 : 0;
  }
  // Server and share must both be non-empty and the share must be followed by a backslash.
  // "\\server\share\x" finds them at 8 and 14 and gives 15.
  const std::size_t server_end = full_path.find(u'\\', at);
  if (server_end == WView::npos || server_end == at) return 0;
  const std::size_t share_end = full_path.find(u'\\', server_end + 1);
  if (share_end == WView::npos || share_end == server_end + 1) return 0;
  return share_end + 1;
}

bool IsUnderRoot(WView path, WView root, FoldFn fold) {
  if (!StartsWithFold(path, root, fold)) return false;
  // The prefix alone is not enough: "C:\appdata" starts with "C:\app" but is not below it. Root is
  // expected without a trailing backslash, as the separator is looked for right after it.
  return path.size() == root.size() || path[root.size()] == u'\\';
}

WString CheckRelativeComponentPath(WView path) {
  if (path.empty() || path.size() > 999 || path.front() == u'/' ||
      path.find_first_of(u"\\:*?\"<>|") != WView::npos) {
    return u"Invalid relative component path";
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(u'/', start);
    const bool last = end == WView::npos;
    if (last) end = path.size();
    const WView component = path.substr(start, end - start);
    if (component.empty()) {
      // "a/" ends in a separator; "a//b" holds an empty component.
      return (last && start > 0) ? u"Trailing component separator" : u"Noncanonical component path";
    }
    // This also refuses "." and "..", since both end in a dot.
    if (component.back() == u' ' || component.back() == u'.') return u"Noncanonical component path";
    if (IsReservedDeviceName(component)) return u"Reserved component path";
    for (char16_t c : component) {
      if (c < 0x20 || c == 0x7F) return u"Control character in component path";
    }
    if (last) return {};
    start = end + 1;
  }
}

WString OwnedPathRule(WView path) {
  if (path.size() >= 1000) return u"Owned path is too long";
  const std::size_t last = path.rfind(u'\\');
  // A last backslash at index 2 means "C:\" but also "C:\name", so direct children of a drive root
  // are refused too; "C:\a\b" passes.
  if (last == WView::npos || last == 2) return u"Refusing to delete a volume root";
  return {};
}

bool TrusteeTextAcceptable(WView trustee) {
  if (trustee == u"AU") return true;
  // A SID string: "S-" then revision, authority and sub-authorities in decimal (or the
  // authority in 0x hexadecimal), nothing that could close or add an access entry.
  if (trustee.size() < 5 || trustee.size() > kMaxTrusteeLength) return false;
  if (trustee[0] != u'S' || trustee[1] != u'-') return false;
  std::size_t fields = 0;
  std::size_t start = 2;
  // Running while start equals the size makes a trailing "-" yield an empty field, which is
  // refused.
  while (start <= trustee.size()) {
    std::size_t end = trustee.find(u'-', start);
    if (end == WView::npos) end = trustee.size();
    const WView field = trustee.substr(start, end - start);
    if (field.empty()) return false;
    // A bare "0x" is too short to count as hexadecimal and then fails the decimal test on its "x".
    const bool hex = field.size() > 2 && field[0] == u'0' && (field[1] == u'x' || field[1] == u'X');
    for (std::size_t i = hex ? 2 : 0; i < field.size(); ++i) {
      if (hex ? !IsHexDigit(field[i]) : !IsDigit(field[i])) return false;
    }
    ++fields;
    start = end + 1;
  }
  // Two fields are the least accepted, as in "S-1-5".
  return fields >= 2;
}

std::optional<WString> ProtectedAccessList(WView trustee) {
  // The trustee is inserted into the list as it stands, so this check has to come before the
  // replacement.
  if (!TrusteeTextAcceptable(trustee)) return std::nullopt;
  WString text(kProtectedAccessListTemplate);
  const std::size_t at = text.find(u"%ls");
  text.replace(at, 3, trustee);
  return text;
}

// The separator is added here, so directory is passed without a trailing backslash.
WString GuardFilePath(WView directory, WView guid_text) {
  WString out(directory);
  out += u"\\.lumrik-directory-guard-";
  out += guid_text;
  out += u".tmp";
  return out;
}

WString TemporaryCopyPath(WView directory, WView guid_text) {
  WString out(directory);
  out += u"\\.lumrik-copy-";
  out += guid_text;
  return out;
}

std::string MaintenanceDigestInput(std::string_view scope_utf8,
                                   std::string_view lowered_path_utf8) {
  std::string out(scope_utf8);
  // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same bytes to digest.
  out.push_back('\0');
  out += lowered_path_utf8;
  return out;
}

// The "Global\" prefix puts the name in the namespace that all Windows sessions share, so
// processes in different sessions meet on the same mutex.
WString MaintenanceMutexName(std::string_view digest_hex) {
  return u"Global\\Lumrik.Maintenance." + Widen(digest_hex);
}

std::vector<WString> SelfAndAncestors(WView path) {
  std::vector<WString> out;
  WString current(path);
  while (current.size() > 3 && current.back() == u'\\') current.pop_back();
  out.push_back(current);
  while (current.size() > 3) {
    const std::size_t last = current.rfind(u'\\');
    if (last == WString::npos) break;
    // Cutting at the drive's backslash would leave "C:", so the root keeps three characters, which
    // also ends the loop. "C:\a\b\" gives "C:\a\b", "C:\a" and "C:\".
    current.resize(last <= 2 ? 3 : last);
    out.push_back(current);
  }
  return out;
}

// Compares the whole name, ignoring ASCII case, so the caller passes the bare file name without
// its directory.
bool IsClientImage(WView image_name) {
  static constexpr WView kImages[] = {u"Launcher.exe", u"Portvane.exe", u"Updater.exe",
                                      u"chrome.exe", u"chrome_crashpad_handler.exe"};
  for (WView image : kImages) {
    if (EqualFold(image_name, image)) return true;
  }
  return false;
}

}  // namespace lumrik::native

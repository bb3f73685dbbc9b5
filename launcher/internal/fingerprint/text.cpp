#include "launcher/internal/fingerprint/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumrik::fingerprint {

namespace {

bool IsSpaceAt(std::string_view s, std::size_t i, std::size_t* len) {
  std::size_t start = i;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, s.size(), c);
  *len = i - start;
  return c >= 0 && u_isUWhiteSpace(c);
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U8_NEXT(p, i, s.size(), c);
    c = c < 0 ? 0xFFFD : map(c);
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buf), n, c);
    out.append(buf, n);
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && IsSpaceAt(s, 0, &len)) s.remove_prefix(len);
  // Step back over one UTF-8 sequence at a time from the end.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    if (!IsSpaceAt(s, start, &len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

}  // namespace lumrik::fingerprint

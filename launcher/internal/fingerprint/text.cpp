/*
 * Maps UTF-8 text through ICU's simple case functions one code point at a time, so neither
 * neighbouring letters nor the locale affect the result.
 */
#include "launcher/internal/fingerprint/text.hpp"

#include <unicode/uchar.h>

#include "base/text.hpp"

namespace lumrik::fingerprint {

namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Just a starting size: U+023A takes two bytes, its lower case U+2C65 three.
  out.reserve(s.size());
  while (!s.empty()) {
    base::text::Rune r = base::text::DecodeRune(s);
    base::text::AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.rune))));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](UChar32 c) { return u_toupper(c); });
}

}  // namespace lumrik::fingerprint

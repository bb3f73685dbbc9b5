// Text helpers with the product's rules: Quote as "%q" writes it, Unicode white space as
// the product trims it, ASCII-only case folding, and the UTF-8 decoding every other
// helper here shares (an invalid byte is U+FFFD of width 1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumrik::base::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only for empty input
};

// The first rune of s. Invalid or truncated UTF-8, surrogates and values past
// U+10FFFF give {U+FFFD, 1}; empty input gives {U+FFFD, 0}.
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// s in double quotes with escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes of
// invalid UTF-8 and for runes below U+0020 and U+007F, \uNNNN or \UNNNNNNNN for other
// non-printable runes; printable runes (letters, marks, numbers, punctuation, symbols
// and the ASCII space) unchanged.
std::string Quote(std::string_view s);
// The printable test Quote uses.
bool IsPrint(char32_t r);

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0 and the Z separators.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// ASCII-only case mapping; other bytes unchanged. Inline: hot loops map byte by byte.
inline char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline char ToUpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of an ASCII hexadecimal digit in either case, or -1.
int HexDigitValue(char c);

}  // namespace lumrik::base::text

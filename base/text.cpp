/*
 * Decodes, encodes, checks, quotes and trims UTF-8 text, and handles ASCII case and hexadecimal
 * digits. DecodeRune carries most of it: a caller takes one rune with its width, then drops that
 * many bytes. Malformed input comes back as kRuneError with width 1, which ValidUTF8 reports and
 * Quote writes as a hexadecimal escape. The trimming functions return views into the caller's
 * text, so that text must outlive them.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace lumrik::base::text {

// Any failure on non-empty input consumes one byte, so a caller's loop moves on and retries at the
// next byte. Only empty input gives width 0, which would stall a loop that does not test for it.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only spell ASCII in two
    // bytes, and by 0xF5 upwards, past the last code point.
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    // Each further byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the last code point have no valid encoding, so the error rune is
  // written instead.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Runs of ASCII, nearly all text, eight bytes at a time.
    while (s.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data(), 8);
      // A set top bit marks a non-ASCII byte somewhere in the word. Nothing is consumed then; the
      // steps below walk up to that byte one at a time.
      if (word & 0x8080808080808080ULL) break;
      s.remove_prefix(8);
    }
    if (s.empty()) break;
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    // The width matters: the same rune with a larger width is a character the input really
    // contains.
    if (r.rune == kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Separators are not in the mask, so of all spaces only the ASCII one prints; U+00A0 does not.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Starts at the highest digit and pads with zeros: 0xA0 with four digits gives "00a0".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    // The raw byte is kept visible, so a stray 0xFF becomes \xff and differs from a properly
    // encoded error rune.
    if (r.rune == kRuneError && r.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const char32_t c = r.rune;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (IsPrint(c)) {
      out += bytes;
      continue;
    }
    // Each continue goes on with the outer loop, so only characters without a short escape get
    // past the switch.
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out.push_back('"');
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops short of the zero-width space U+200B, which is therefore not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  // Forward scan so that invalid bytes decode exactly as they do everywhere else.
  std::size_t end = 0, pos = 0;
  while (pos < s.size()) {
    Rune r = DecodeRune(s.substr(pos));
    pos += r.width;
    // Moves only past non-space runes, so inner spaces stay: "a b  " ends at 3. Text of spaces
    // alone leaves it at 0.
    if (!IsSpace(r.rune)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] within range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

// Takes both letter cases. Test for -1 before shifting or combining the result.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace lumrik::base::text

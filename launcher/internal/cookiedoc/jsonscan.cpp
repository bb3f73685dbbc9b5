#include "launcher/internal/cookiedoc/jsonscan.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"

namespace lumrik::cookiedoc::jsonscan {
namespace {

using base::text::HexDigitValue;

// Deep nesting is refused rather than recursed into without bound.
constexpr int kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Of the eight bytes of w (in memory order), the high bit of the first that is a quote, a
// backslash or below 0x20 is set, and none below it; zero when there is none. The bytes
// after the first may be marked falsely (by borrows), never the ones before it.
std::uint64_t specialBytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zeros = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w - kOnes * 0x20) & ~w & kHigh) | zeros(w ^ (kOnes * '"')) | zeros(w ^ (kOnes * '\\'));
}

}  // namespace

bool Scanner::Literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Scanner::String() {
  escaped_ = false;
  ++pos_;  // opening quote
  while (true) {
    // Plain text eight bytes at a time, up to the first byte that is not.
    while (pos_ + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + pos_, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      if (std::uint64_t m = specialBytes(w)) {
        pos_ += static_cast<std::size_t>(std::countr_zero(m)) / 8;
        break;
      }
      pos_ += 8;
    }
    if (pos_ >= s_.size()) return false;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c > '\\' || (c >= 0x20 && c != '"' && c != '\\')) {
      ++pos_;
      continue;
    }
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped_ = true;
      if (++pos_ >= s_.size()) return false;
      char e = s_[pos_];
      if (e == 'u') {
        if (pos_ + 4 >= s_.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k)
          if (HexDigitValue(s_[pos_ + k]) < 0) return false;
        pos_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    ++pos_;
  }
}

bool Scanner::Number() {
  if (Peek() == '-') ++pos_;
  if (Peek() == '0') {
    ++pos_;
  } else if (isDigit(Peek())) {
    while (isDigit(Peek())) ++pos_;
  } else {
    return false;
  }
  if (Peek() == '.') {
    ++pos_;
    if (!isDigit(Peek())) return false;
    while (isDigit(Peek())) ++pos_;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    if (!isDigit(Peek())) return false;
    while (isDigit(Peek())) ++pos_;
  }
  return true;
}

bool Scanner::Value(int depth) {
  if (depth > kMaxDepth) return false;
  SkipSpace();
  switch (Peek()) {
    case '"':
      return String();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    case '{':
      return Object(depth, nullptr);
    case '[': {
      ++pos_;
      SkipSpace();
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() != ']') return false;
        ++pos_;
        return true;
      }
    }
    default:
      return Number();
  }
}

bool Scanner::Object(int depth, std::vector<Member>* members) {
  if (members) members->clear();
  ++pos_;  // "{"
  SkipSpace();
  if (Peek() == '}') {
    ++pos_;
    return true;
  }
  bool escapedNames = false;
  while (true) {
    SkipSpace();
    std::size_t nameStart = pos_;
    if (Peek() != '"' || !String()) return false;
    std::string_view nameToken = s_.substr(nameStart, pos_ - nameStart);
    const bool escapedName = escaped_;
    SkipSpace();
    if (Peek() != ':') return false;
    ++pos_;
    SkipSpace();
    std::size_t valueStart = pos_;
    if (!Value(depth + 1)) return false;
    if (members) {
      std::string_view raw = s_.substr(valueStart, pos_ - valueStart);
      Member& m = members->emplace_back();
      m.raw = raw;
      m.kind = KindOf(raw);
      m.escaped = m.kind == Kind::String && escaped_;
      if (!escapedName) {
        m.name = nameToken.substr(1, nameToken.size() - 2);
      } else {
        DecodeString(nameToken, m.decoded);
        escapedNames = true;
      }
    }
    SkipSpace();
    if (Peek() == ',') {
      ++pos_;
      continue;
    }
    if (Peek() != '}') return false;
    ++pos_;
    break;
  }
  // Only now: the vector no longer moves the decoded names.
  if (escapedNames)
    for (Member& m : *members)
      if (m.name.data() == nullptr) m.name = m.decoded;
  return true;
}

Kind KindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"':
      return Kind::String;
    case 't':
      return Kind::True;
    case 'f':
      return Kind::False;
    case 'n':
      return Kind::Null;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    default:
      return Kind::Number;
  }
}

void DecodeString(std::string_view raw, std::string& out) {
  std::string_view s = raw.substr(1, raw.size() - 2);
  if (s.find('\\') == std::string_view::npos) {
    out.assign(s);
    return;
  }
  // The token is already validated, and base/json unescapes with the same rules.
  auto value = base::json::Parse(raw);
  if (value && value->is_string())
    out = value->get<std::string>();
  else
    out.clear();
}

}  // namespace lumrik::cookiedoc::jsonscan

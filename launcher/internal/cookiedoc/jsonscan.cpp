#include "launcher/internal/cookiedoc/jsonscan.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace lumrik::cookiedoc::jsonscan {
namespace {

// Deep nesting is refused rather than recursed into without bound.
constexpr int kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t hex4(std::string_view s, std::size_t i) {
  uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hexValue(s[i + k]));
  return v;
}

}  // namespace

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Scanner::skipSpace() {
  while (!atEnd() && isSpace(s_[pos_])) ++pos_;
}

bool Scanner::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Scanner::string() {
  ++pos_;  // opening quote
  while (pos_ < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++pos_ >= s_.size()) return false;
      char e = s_[pos_];
      if (e == 'u') {
        if (pos_ + 4 >= s_.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k)
          if (hexValue(s_[pos_ + k]) < 0) return false;
        pos_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    ++pos_;
  }
  return false;
}

bool Scanner::number() {
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (isDigit(peek())) {
    while (isDigit(peek())) ++pos_;
  } else {
    return false;
  }
  if (peek() == '.') {
    ++pos_;
    if (!isDigit(peek())) return false;
    while (isDigit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!isDigit(peek())) return false;
    while (isDigit(peek())) ++pos_;
  }
  return true;
}

bool Scanner::value(int depth) {
  if (depth > kMaxDepth) return false;
  skipSpace();
  switch (peek()) {
    case '"':
      return string();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '{': {
      ++pos_;
      skipSpace();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        skipSpace();
        if (peek() != '"' || !string()) return false;
        skipSpace();
        if (peek() != ':') return false;
        ++pos_;
        if (!value(depth + 1)) return false;
        skipSpace();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != '}') return false;
        ++pos_;
        return true;
      }
    }
    case '[': {
      ++pos_;
      skipSpace();
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        if (!value(depth + 1)) return false;
        skipSpace();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != ']') return false;
        ++pos_;
        return true;
      }
    }
    default:
      return number();
  }
}

Kind kindOf(std::string_view raw) {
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

std::vector<Member> members(std::string_view obj) {
  std::vector<Member> out;
  Scanner sc(obj);
  sc.advance();  // "{"
  sc.skipSpace();
  if (sc.peek() == '}') return out;
  while (true) {
    sc.skipSpace();
    std::size_t nameStart = sc.pos();
    sc.value();
    std::string name = decodeString(obj.substr(nameStart, sc.pos() - nameStart));
    sc.skipSpace();
    sc.advance();  // ":"
    sc.skipSpace();
    std::size_t valueStart = sc.pos();
    sc.value();
    std::string_view raw = obj.substr(valueStart, sc.pos() - valueStart);
    out.push_back({std::move(name), raw, kindOf(raw)});
    sc.skipSpace();
    if (sc.peek() != ',') break;
    sc.advance();
  }
  return out;
}

std::string decodeString(std::string_view raw) {
  std::string_view s = raw.substr(1, raw.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(s, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 < s.size() + 0 && s[i + 1] == '\\' && s[i + 2] == 'u') {
            uint32_t lo = hex4(s, i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
              base::text::AppendRune(out, static_cast<char32_t>(cp));
              break;
            }
          }
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        base::text::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace lumrik::cookiedoc::jsonscan

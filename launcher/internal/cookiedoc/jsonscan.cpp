#include "launcher/internal/cookiedoc/jsonscan.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace lumrik::cookiedoc::jsonscan {
namespace {

using base::text::HexDigitValue;

// Deep nesting is refused rather than recursed into without bound.
constexpr int kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
          if (HexDigitValue(s_[pos_ + k]) < 0) return false;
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
  // The token is already validated, and base/json unescapes with the same rules.
  auto value = base::json::Parse(raw);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace lumrik::cookiedoc::jsonscan

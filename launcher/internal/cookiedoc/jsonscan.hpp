// A small validating JSON scanner over the document's bytes. The cookie document needs
// what a DOM loses: element-by-element errors, the raw text of numbers, and the later
// of two members with one name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumrik::cookiedoc::jsonscan {

enum class Kind { String, Number, True, False, Null, Object, Array };

bool isSpace(char c);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void skipSpace();
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // Validates one value at the current position and moves past it.
  bool value() { return value(0); }

 private:
  bool value(int depth);
  bool string();
  bool number();
  bool literal(std::string_view word);

  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Member {
  std::string name;
  std::string_view raw;  // the value's exact text
  Kind kind;
};

Kind kindOf(std::string_view rawValue);

// The members of a validated object, in document order, duplicates included.
std::vector<Member> members(std::string_view rawObject);

// The text of a validated string token (quotes included); lone surrogates become U+FFFD.
std::string decodeString(std::string_view rawString);

}  // namespace lumrik::cookiedoc::jsonscan

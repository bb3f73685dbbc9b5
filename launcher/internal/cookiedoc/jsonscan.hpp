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

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Member {
  std::string_view name;  // the decoded name (into the document, or into decoded)
  std::string_view raw;   // the value's exact text
  Kind kind;
  bool escaped = false;  // a string value with escapes
  std::string decoded;   // set only when the name has escapes
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void Advance() { ++pos_; }
  std::size_t Pos() const { return pos_; }

  // Validates one value at the current position and moves past it.
  bool Value() { return Value(0); }

  // Validates the object at the current position and moves past it, filling members
  // (document order, duplicates included) in the same pass. members' capacity is reused.
  bool Object(std::vector<Member>& members) { return Object(0, &members); }

 private:
  bool Value(int depth);
  bool Object(int depth, std::vector<Member>* members);
  bool String();
  bool Number();
  bool Literal(std::string_view word);

  std::string_view s_;
  std::size_t pos_ = 0;
  bool escaped_ = false;  // whether the last string scanned had escapes
};

Kind KindOf(std::string_view rawValue);

// The text of a validated string token (quotes included) into out; lone surrogates
// become U+FFFD.
void DecodeString(std::string_view rawString, std::string& out);

}  // namespace lumrik::cookiedoc::jsonscan

/*
 * Holds named cJSON trees for the installer's commands and reads, counts, copies, places and
 * prints values in them by pointers such as /a/b. Text goes through ParseStrictJson, which adds
 * checks that cJSON does not make and keeps each number's literal in its node, so that Get and
 * SaveText can give back digits a double would lose. Find turns a name into a slot, ResolvePointer
 * walks its tree, and Place puts in the values of Set and Copy. The first error recorded on the
 * Call wins, so the order of the steps decides the message.
 */
#include "native/core/json_trees.hpp"

#include <cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace lumrik::native {

namespace {

constexpr char16_t kInvalidJson[] = u"Invalid JSON, duplicate key, number or nesting";
constexpr std::size_t kMaxDepth = 64;
constexpr long kMaxArrayIndex = 19999;

// A cJSON string is a C string, so a decoded NUL would cut it short. The character after a
// backslash is skipped, so an escaped backslash followed by the plain text u0000 is not mistaken
// for a NUL.
bool HasEscapedNul(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
    } else if (c == '\\') {
      if (text.substr(i + 1, 5) == "u0000") return true;
      ++i;
    } else if (c == '"') {
      in_string = false;
    }
  }
  return false;
}

// JSON allows only blank, tab, line feed and carriage return between tokens and no raw
// control character inside a string; cJSON takes any byte up to 0x20 for white space and
// control characters in strings as they are.
bool HasStrayControlCharacter(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c < 0x20) return true;
      if (c == '\\') {
        // The escaped character is stepped over so that an escaped quote does not end the string,
        // but it must pass the control check too.
        ++i;
        if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x20) return true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return true;
    }
  }
  return false;
}

// Levels of containers: 0 for a scalar. A tree loads back while its root has at most 64.
std::size_t Nesting(const cJSON* value) {
  if (!cJSON_IsArray(value) && !cJSON_IsObject(value)) return 0;
  std::size_t deepest = 0;
  for (const cJSON* child = value->child; child != nullptr; child = child->next)
    deepest = std::max(deepest, Nesting(child));
  return deepest + 1;
}

bool OnlyWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The root has depth 0, so a value at depth 64 passes and one at 65 fails. A literal such as 1e999
// becomes infinite as a double and is refused. Duplicate names are refused because a lookup would
// reach just one of them.
bool ValidateTree(const cJSON* value, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  if (cJSON_IsNumber(value) && !std::isfinite(value->valuedouble)) return false;
  if (cJSON_IsObject(value)) {
    std::unordered_set<std::string_view> names;
    for (const cJSON* member = value->child; member != nullptr; member = member->next) {
      if (member->string == nullptr || !names.insert(member->string).second) return false;
    }
  }
  if (cJSON_IsArray(value) || cJSON_IsObject(value)) {
    for (const cJSON* child = value->child; child != nullptr; child = child->next) {
      if (!ValidateTree(child, depth + 1)) return false;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The strict number grammar; gives the literal's end or npos.
std::size_t LiteralEnd(std::string_view text, std::size_t i) {
  // Refuses 01, 1. and 2e, and takes 1.50 and -2E+3. Unless the text ends there, white space, a
  // comma or a closing bracket must follow.
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && std::strchr(" \t\n\r,]}", text[i]) == nullptr)
    return std::string_view::npos;
  return i;
}

// Walks the values in document order with a cursor in the text and keeps each number's
// literal on its node.
bool CaptureLiterals(cJSON* value, std::string_view text, std::size_t& cursor) {
  // The tree must still have the order it was parsed in, since the cursor moves only forward and
  // each number takes the next literal.
  if (cJSON_IsNumber(value)) {
    while (cursor < text.size()) {
      const char c = text[cursor];
      if (c == '-' || IsDigit(c)) break;
      // Strings are skipped whole, names included, so their digits are not taken for numbers: in
      // {"a1":-2.50} the cursor passes "a1" and stops at the minus sign.
      if (c == '"') {
        for (++cursor; cursor < text.size() && text[cursor] != '"'; ++cursor) {
          if (text[cursor] == '\\') ++cursor;
        }
      }
      ++cursor;
    }
    const std::size_t end = LiteralEnd(text, cursor);
    if (end == std::string_view::npos) return false;
    const std::size_t length = end - cursor;
    // The node owns this copy and cJSON_Delete frees it, so it must come from cJSON's own
    // allocator.
    auto* literal = static_cast<char*>(cJSON_malloc(length + 1));
    if (literal == nullptr) return false;
    std::memcpy(literal, text.data() + cursor, length);
    literal[length] = 0;
    value->valuestring = literal;
    cursor = end;
  }
  for (cJSON* child = value->child; child != nullptr; child = child->next) {
    if (!CaptureLiterals(child, text, cursor)) return false;
  }
  return true;
}

// A duplicated object member still carries its old name, which must go before the value becomes a
// root or an array element. A constant name is not the node's to free.
void ClearName(cJSON* value) {
  if (value->string != nullptr && (value->type & cJSON_StringIsConst) == 0)
    cJSON_free(value->string);
  value->string = nullptr;
}

// Leading blanks and a sign are accepted: +7 and 07 give 7, and -0 gives 0, while -1, 20000 and an
// empty token fail.
bool ArrayIndex(const std::string& token, long& index) {
  std::size_t i = 0;
  while (i < token.size() && (token[i] == ' ' || (token[i] >= '\t' && token[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  if (i >= token.size()) return false;
  long value = 0;
  for (; i < token.size(); ++i) {
    if (!IsDigit(token[i])) return false;
    // Growth stops past the limit, at 199999 at most, so a long run of digits cannot overflow,
    // while the remaining characters are still checked.
    if (value <= kMaxArrayIndex) value = value * 10 + (token[i] - '0');
  }
  if (negative) value = -value;
  if (value < 0 || value > kMaxArrayIndex) return false;
  index = value;
  return true;
}

struct Resolved {
  cJSON* value = nullptr;   // the addressed value (not placing)
  cJSON* parent = nullptr;  // placing: the parent of the last token
  std::string last;         // placing: the last token
  std::size_t tokens = 0;   // the addressed value's depth below the root
  bool syntax_error = false;
};

// A name or index that is not there is no error here: the value or parent is null and the caller
// decides. Reading /a/b walks both tokens, while placing stops at a and gives b back in last.
Resolved ResolvePointer(Call& call, cJSON* root, WView pointer, bool placing) {
  Resolved r;
  const auto text = call.ToUtf8(pointer);
  if (!text) {
    r.syntax_error = true;
    return r;
  }
  if (text->empty()) {
    if (!placing) r.value = root;
    return r;
  }
  if ((*text)[0] != '/') {
    call.Fail(u"Expected JSON pointer");
    r.syntax_error = true;
    return r;
  }
  std::vector<std::string> tokens;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = text->find('/', start);
    tokens.push_back(
        text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& token : tokens) {
    if (token.size() > 1023) {
      call.Fail(u"JSON pointer too long");
      r.syntax_error = true;
      return r;
    }
    // In JSON pointers ~0 and ~1 stand for ~ and /, so a member whose name contains either
    // character cannot be addressed.
    if (token.find('~') != std::string::npos) {
      call.Fail(u"Escaped JSON pointers are not supported");
      r.syntax_error = true;
      return r;
    }
  }
  r.tokens = tokens.size();
  const std::size_t steps = placing ? tokens.size() - 1 : tokens.size();
  cJSON* current = root;
  for (std::size_t k = 0; k < steps && current != nullptr; ++k) {
    if (cJSON_IsObject(current)) {
      current = cJSON_GetObjectItemCaseSensitive(current, tokens[k].c_str());
    } else if (cJSON_IsArray(current)) {
      long index = 0;
      current = ArrayIndex(tokens[k], index) ? cJSON_GetArrayItem(current, static_cast<int>(index))
                                             : nullptr;
    } else {
      current = nullptr;
    }
  }
  if (placing) {
    r.parent = current;
    r.last = tokens.back();
  } else {
    r.value = current;
  }
  return r;
}

// Takes ownership of value; false when it was not placed (the caller's value is then gone).
bool Place(Call& call, JsonTreeSlot* slot, WView pointer, cJSON* value) {
  if (slot == nullptr || value == nullptr) {
    cJSON_Delete(value);
    return false;
  }
  // An empty pointer replaces the whole tree. Set and Copy need it for a tree's first value, since
  // a longer pointer finds no parent while the root is null.
  if (pointer.empty()) {
    if (Nesting(value) > kMaxDepth) {
      call.Fail(kInvalidJson);
      cJSON_Delete(value);
      return false;
    }
    ClearName(value);
    cJSON_Delete(slot->root);
    slot->root = value;
    return true;
  }
  // For /a/b the value lands two levels down: with 62 levels of its own it makes 64 and fits, with
  // 63 it is refused.
  Resolved r = ResolvePointer(call, slot->root, pointer, true);
  bool placed = false;
  if (r.syntax_error) {
  } else if (r.parent == nullptr) {
    call.Fail(u"Missing JSON parent");
  } else if (r.tokens + Nesting(value) > kMaxDepth) {
    // What is placed must load back: the same limit as parsing.
    call.Fail(kInvalidJson);
  } else if (cJSON_IsObject(r.parent)) {
    // Replacing a present member keeps the names unique, as ParseStrictJson demands. The replace
    // call renames the value itself.
    if (cJSON_GetObjectItemCaseSensitive(r.parent, r.last.c_str()) != nullptr) {
      placed = cJSON_ReplaceItemInObjectCaseSensitive(r.parent, r.last.c_str(), value) != 0;
    } else {
      ClearName(value);
      placed = cJSON_AddItemToObject(r.parent, r.last.c_str(), value) != 0;
    }
    if (!placed) call.Fail(u"Invalid JSON destination");
  } else if (cJSON_IsArray(r.parent) && r.last == "-") {
    // The token - appends. An index such as /list/0 ends in the branch below, so an existing
    // element cannot be replaced.
    ClearName(value);
    placed = cJSON_AddItemToArray(r.parent, value) != 0;
    if (!placed) call.Fail(u"Invalid JSON destination");
  } else {
    call.Fail(u"Invalid JSON destination");
  }
  // The failed branches meet here with the value still unattached; after success it belongs to the
  // tree.
  if (!placed) cJSON_Delete(value);
  return placed;
}

// Frees a text from cJSON's printer on every way out. Copying it would free the text twice.
struct Printed {
  char* text = nullptr;
  ~Printed() { cJSON_free(text); }
};

// A decimal number as sign, significant digits and power of ten: two texts denote the
// same number exactly when these agree (every zero is one number).
struct ExactDecimal {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool operator==(const ExactDecimal&) const = default;
};

// 1.50 is read as digits 150 with exponent -2 and trimmed to 15 with -1, the same as 15e-1.
ExactDecimal ReadExactDecimal(std::string_view text) {
  ExactDecimal out;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) out.digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      out.digits += text[i];
      --out.exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long power = 0;
    // Beyond this the literal could not have been finite; the cap only keeps the sum sane.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      power = std::min(power * 10 + (text[i] - '0'), 100000L);
    out.exponent += minus ? -power : power;
  }
  const std::size_t first = out.digits.find_first_not_of('0');
  // Dropping sign and exponent makes -0, 0.00 and 0e5 equal. It also keeps the loop below from
  // running on empty digits.
  if (first == std::string::npos) return ExactDecimal{};
  out.digits.erase(0, first);
  while (out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  return out;
}

// Numbers whose literal says more than the printer would write from the value (digits
// beyond a double's precision): saving them from the value would change the record.
void CollectUnprintableLiterals(cJSON* value, std::vector<cJSON*>& out) {
  // 0.1000 prints as 0.1, the same number, and is left alone. 12345678901234567890 prints as
  // 1.2345678901234567e+19, a different number, and is collected.
  for (; value != nullptr; value = value->next) {
    if (const char* literal = NumberLiteral(value)) {
      Printed printed{cJSON_PrintUnformatted(value)};
      if (printed.text == nullptr || ReadExactDecimal(printed.text) != ReadExactDecimal(literal))
        out.push_back(value);
    }
    CollectUnprintableLiterals(value->child, out);
  }
}

}  // namespace

// The caller owns the result, and null means that an error was recorded. Both scans need the raw
// text, since the parsed tree no longer shows what they look for.
cJSON* ParseStrictJson(Call& call, std::string_view text) {
  if (HasEscapedNul(text)) {
    call.Fail(u"NUL in JSON string");
    return nullptr;
  }
  if (HasStrayControlCharacter(text)) {
    call.Fail(kInvalidJson);
    return nullptr;
  }
  const char* end = nullptr;
  // With 0 as the last argument cJSON stops after the first value and reports where, so what
  // follows is checked here: {} x is refused.
  cJSON* value = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  bool ok = value != nullptr && end != nullptr &&
            OnlyWhiteSpace(text.substr(static_cast<std::size_t>(end - text.data()))) &&
            ValidateTree(value, 0);
  std::size_t cursor = 0;
  ok = ok && CaptureLiterals(value, text, cursor);
  if (!ok) {
    cJSON_Delete(value);
    call.Fail(kInvalidJson);
    return nullptr;
  }
  return value;
}

// Null for a number built by cJSON calls instead of parsed here. The text belongs to the node and
// lives no longer than it.
const char* NumberLiteral(const cJSON* number) {
  return cJSON_IsNumber(number) ? number->valuestring : nullptr;
}

JsonTrees::~JsonTrees() {
  for (JsonTreeSlot& slot : slots_) cJSON_Delete(slot.root);
}

// With create, an unknown name takes the first free slot and keeps it even if the command then
// fails to put a value there. Existing names are searched first, so one name does not get two
// slots.
JsonTreeSlot* JsonTrees::Find(Call& call, WView name, bool create) {
  const auto utf8 = call.ToUtf8(name);
  if (!utf8) return nullptr;
  // An empty name would denote the first free slot and hand its contents to the next new tree.
  if (utf8->empty() || utf8->size() >= 64) {
    call.Fail(u"Invalid JSON tree name");
    return nullptr;
  }
  for (JsonTreeSlot& slot : slots_) {
    if (slot.name == *utf8) return &slot;
  }
  if (create) {
    for (JsonTreeSlot& slot : slots_) {
      if (slot.name.empty()) {
        slot.name = *utf8;
        return &slot;
      }
    }
  }
  call.Fail(u"JSON tree unavailable");
  return nullptr;
}

// Takes ownership of value even on failure, when it is deleted.
void JsonTrees::SetNative(Call& call, cJSON* value) {
  JsonTreeSlot* slot = Find(call, u"native", true);
  if (slot == nullptr) {
    cJSON_Delete(value);
    return;
  }
  cJSON_Delete(slot->root);
  slot->root = value;
}

const cJSON* JsonTrees::Root(std::string_view name) const {
  for (const JsonTreeSlot& slot : slots_) {
    if (!slot.name.empty() && slot.name == name) return slot.root;
  }
  return nullptr;
}

void JsonTrees::Set(Call& call, WView tree, WView pointer, WView text) {
  const auto utf8 = call.ToUtf8(text);
  // The slot is claimed before the text is parsed, so malformed JSON can leave a named tree
  // without a value. When text and name are both bad, the text's error is kept.
  JsonTreeSlot* slot = Find(call, tree, true);
  if (!utf8) return;
  cJSON* value = ParseStrictJson(call, *utf8);
  if (value == nullptr) return;
  Place(call, slot, pointer, value);
}

void JsonTrees::LoadContent(Call& call, JsonTreeSlot* slot, std::string_view bytes) {
  if (slot == nullptr) return;
  if (bytes.find('\0') != std::string_view::npos) {
    call.Fail(u"Read JSON failed");
    return;
  }
  if (!Utf8ToWide(bytes)) {
    call.Fail(kInvalidUtf8);
    return;
  }
  // The old root is freed only after the new content has parsed, so a failed load leaves the tree
  // as it was.
  cJSON* value = ParseStrictJson(call, bytes);
  if (value == nullptr) return;
  cJSON_Delete(slot->root);
  slot->root = value;
}

// Pushes the type and then the text, so the text is popped first. A pointer that leads nowhere
// gives missing without an error of its own, but an unknown tree is an error.
void JsonTrees::Get(Call& call, WView tree, WView pointer) {
  JsonTreeSlot* slot = Find(call, tree, false);
  const cJSON* value = nullptr;
  if (slot != nullptr) value = ResolvePointer(call, slot->root, pointer, false).value;
  WString type = u"missing";
  WString text;
  if (cJSON_IsString(value)) {
    type = u"string";
    text = call.ToWide(value->valuestring).value_or(WString());
  } else if (cJSON_IsNumber(value)) {
    const char* literal = NumberLiteral(value);
    if (literal != nullptr) {
      // The spelling decides, not the value: 10 is an integer, while 1.0 and 1e3 are numbers.
      type = std::strpbrk(literal, ".eE") == nullptr ? u"integer" : u"number";
      text = Widen(literal);
    } else {
      type = u"number";
      Printed printed{cJSON_PrintUnformatted(value)};
      if (printed.text != nullptr) text = Widen(printed.text);
    }
  } else if (cJSON_IsBool(value)) {
    type = u"boolean";
    text = cJSON_IsTrue(value) ? u"true" : u"false";
  } else if (cJSON_IsNull(value)) {
    type = u"null";
  } else if (cJSON_IsArray(value)) {
    type = u"array";
  } else if (cJSON_IsObject(value)) {
    type = u"object";
  }
  // The terminator needs one place: with a capacity of 1024, 1023 characters fit and 1024 fail.
  // Both results are pushed even then, with the text cut.
  if (text.size() >= static_cast<std::size_t>(call.Capacity() > 0 ? call.Capacity() : 1)) {
    call.Fail(u"JSON value exceeds NSIS string capacity");
  }
  call.Push(type);
  call.Push(text);
}

void JsonTrees::Count(Call& call, WView tree, WView pointer) {
  JsonTreeSlot* slot = Find(call, tree, false);
  const cJSON* value = nullptr;
  if (slot != nullptr) value = ResolvePointer(call, slot->root, pointer, false).value;
  // A missing value or a scalar fails, yet 0 is still pushed so that the caller has one result to
  // pop.
  int count = 0;
  if (cJSON_IsArray(value) || cJSON_IsObject(value)) {
    count = cJSON_GetArraySize(value);
  } else {
    call.Fail(u"Expected JSON container");
  }
  call.Push(Widen(std::to_string(count)));
}

void JsonTrees::Copy(Call& call, WView dest_tree, WView dest_pointer, WView source_tree,
                     WView source_pointer) {
  JsonTreeSlot* dest = Find(call, dest_tree, true);
  JsonTreeSlot* source = Find(call, source_tree, false);
  cJSON* copy = nullptr;
  if (source != nullptr) {
    // The duplicate is made before Place changes anything, so source and destination may share a
    // tree: a root can be copied under its own member. Number literals are copied along.
    const cJSON* value = ResolvePointer(call, source->root, source_pointer, false).value;
    if (value != nullptr) copy = cJSON_Duplicate(value, 1);
  }
  if (copy == nullptr) {
    call.Fail(u"Missing JSON copy source");
    return;
  }
  Place(call, dest, dest_pointer, copy);
}

void JsonTrees::Quote(Call& call, WView text) {
  std::optional<WString> quoted;
  if (const auto utf8 = call.ToUtf8(text)) {
    cJSON* string = cJSON_CreateString(utf8->c_str());
    Printed printed{string != nullptr ? cJSON_PrintUnformatted(string) : nullptr};
    cJSON_Delete(string);
    if (printed.text != nullptr) quoted = Utf8ToWide(printed.text);
  }
  if (!quoted) {
    // A failed conversion has already recorded its own error, which stands. The empty text keeps
    // the number of results at one.
    call.Fail(u"Quoted value too long");
    call.Push(u"");
    return;
  }
  // The outer quotes and added backslashes count too: a"b has 3 characters, its quoted form 6.
  if (quoted->size() >= static_cast<std::size_t>(call.Capacity() > 0 ? call.Capacity() : 1)) {
    call.Fail(u"Quoted value too long");
  }
  call.Push(*quoted);
}

std::optional<std::string> JsonTrees::SaveText(Call& call, WView tree) {
  JsonTreeSlot* slot = Find(call, tree, false);
  if (slot == nullptr) return std::nullopt;
  // Numbers are written from their values, except those whose literal a double cannot
  // hold: for the printing alone, they become raw text that is their literal.
  std::vector<cJSON*> literal;
  if (slot->root != nullptr) CollectUnprintableLiterals(slot->root, literal);
  std::vector<int> types;
  for (cJSON* number : literal) {
    types.push_back(number->type);
    // cJSON prints a raw node's valuestring as it stands, here the literal. The low byte is the
    // kind of value, and the bits above it are flags that must survive.
    number->type = cJSON_Raw | (number->type & ~0xFF);
  }
  Printed printed{slot->root != nullptr ? cJSON_Print(slot->root) : nullptr};
  // Undone before the result is checked, so a failed print also leaves the nodes as numbers. As
  // raw nodes, Get would call them missing.
  for (std::size_t i = 0; i < literal.size(); ++i) literal[i]->type = types[i];
  if (printed.text == nullptr) {
    call.Fail(u"Serialize JSON failed");
    return std::nullopt;
  }
  // The printer escapes line feeds inside strings, so those found here are layout and can become
  // CR LF.
  std::string out;
  for (const char* p = printed.text; *p != 0; ++p) {
    if (*p == '\n') out.push_back('\r');
    out.push_back(*p);
  }
  out += "\r\n";
  return out;
}

}  // namespace lumrik::native

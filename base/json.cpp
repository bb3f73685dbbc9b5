/*
 * Writes JSON values as text and reads text back, either into DOM values or into nodes that
 * remember the source span of each value. One parser serves both outputs through overloaded
 * setters, with limits and duplicate rules taken from its options. Text that must survive verbatim
 * travels inside the DOM as a binary value with its own subtype, which the encoder copies out and
 * View parses when it is built. Indentation is a second pass over finished compact text. Syntax
 * errors carry the byte offset where reading stopped.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"

namespace lumrik::base::json {
namespace {

// Subtype that marks a binary node as verbatim JSON text ("LR").
constexpr std::uint64_t kRawSubtype = 0x4C52;
constexpr char kHex[] = "0123456789abcdef";

// ---- Encoding ---------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s, const EncodeOptions& o) {
  out.push_back('"');
  // Bytes from start up to i are pending and need no change. A branch that writes an escape must
  // flush them first, then move start past the input it replaced, or bytes would be lost or
  // written twice.
  std::size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && o.escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += o.short_bf_escapes ? "\\b" : "\\u0008";
          break;
        case '\f':
          out += o.short_bf_escapes ? "\\f" : "\\u000c";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    // Width 1 tells a broken byte from a genuine U+FFFD, which takes three bytes and is copied
    // unchanged. Stepping one byte lets decoding resume at the next.
    if (r.rune == text::kRuneError && r.width == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two separators are escaped whatever the options say, unlike in AppendRaw, where
    // escape_html decides.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  out.push_back('"');
}

// Raw text as the encoder passes it on: white space between tokens dropped, HTML
// characters and line separators escaped inside strings when asked, all else kept.
void AppendRaw(std::string& out, std::string_view raw, bool escape_html) {
  // Only quotes and backslashes are tracked, to know whether white space is inside a string; the
  // text itself is not validated.
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    // The byte after a backslash is copied without a look, so an escaped quote does not end the
    // string.
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    } else if (escape_html && c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop's increment takes the third byte of the separator.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

template <class I>
void AppendInteger(std::string& out, I v) {
  // The longest 64-bit integers take twenty characters, sign included, so the conversion cannot
  // run out of room.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

void AppendFloat(std::string& out, double v, bool* unsupported) {
  // JSON has no spelling for NaN or infinity. The output stays well formed with null, and the flag
  // lets EncodeChecked turn the case into an error.
  if (!std::isfinite(v)) {
    if (unsupported) *unsupported = true;
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, so it prints as 0 or -0. At the edges, 1e-6 prints as
  // 0.000001 and 1e20 in full, while 1e21 prints as 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(ptr - buf);
    // "1e-07" is written "1e-7"; positive exponents keep their two digits ("1e+21").
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, ptr);
}

void AppendValue(std::string& out, const Json& v, const EncodeOptions& o, bool* unsupported) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      AppendInteger(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      AppendInteger(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>(), unsupported);
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), o);
      return;
    case Json::value_t::binary:
      // Empty raw text would leave a hole, such as a member name with no value after its colon, so
      // it is written as null too.
      if (IsRaw(v) && !RawText(v).empty()) {
        AppendRaw(out, RawText(v), o.escape_html);
      } else {
        out += "null";  // only raw nodes are meant to be binary
      }
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e, o, unsupported);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      // Sorting pointers leaves the value itself in its own order and avoids copying members.
      // Names compare byte by byte.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      if (o.sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m->first, o);
        out.push_back(':');
        AppendValue(out, m->second, o, unsupported);
      }
      out.push_back('}');
      return;
    }
  }
}

void Newline(std::string& out, const EncodeOptions& o, int depth) {
  out.push_back('\n');
  out += o.prefix;
  for (int i = 0; i < depth; ++i) out += o.indent;
}

// Indents compact JSON text; empty arrays and objects stay "[]" and "{}".
std::string Indent(std::string_view compact, const EncodeOptions& o) {
  std::string out;
  out.reserve(compact.size() * 2);
  // An opening bracket sets need_indent and the next character settles it: a closing bracket
  // leaves the pair together, while another starts a deeper line. With a two-space indent,
  // {"a":[]} becomes three lines, the middle one being "a": [] after two spaces.
  bool in_string = false, escaped = false, need_indent = false;
  int depth = 0;
  for (const char c : compact) {
    // Brackets, commas and colons inside a string are content and must not change the depth.
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      Newline(out, o, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, o, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          // The depth was not raised for an empty pair, so it must not be lowered either.
          need_indent = false;
        } else {
          Newline(out, o, --depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EncodeImpl(const Json& v, const EncodeOptions& o, bool* unsupported) {
  std::string out;
  AppendValue(out, v, o, unsupported);
  // A prefix alone is enough to ask for line breaks, even with an empty indent.
  if (o.indent.empty() && o.prefix.empty()) return out;
  return Indent(out, o);
}

// Finds the first NaN or infinity for the error text.
const Json* FindUnsupported(const Json& v) {
  // Walks depth first in storage order, so with sorted keys the value found need not be the first
  // one in the output.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return &v;
  if (v.is_structured())
    for (const Json& e : v)
      if (const Json* found = FindUnsupported(e)) return found;
  return nullptr;
}

// ---- Parsing ----------------------------------------------------------------------

std::string QuoteChar(unsigned char c) {
  // Both quote marks are handled by hand, because the path below borrows a double-quoted form and
  // merely swaps the outer marks.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  // The byte is taken as a code point, so 0xE9 appears as U+00E9 even when it was part of a longer
  // UTF-8 sequence.
  text::AppendRune(s, c);
  const std::string q = text::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A number as a DOM value: integers exactly when they fit 64 bits, else a double.
Result<Json> NumberValue(std::string_view lit, bool keep_literal) {
  const char* first = lit.data();
  const char* last = first + lit.size();
  Json value;
  bool done = false;
  // Only literals without a fraction or exponent are tried as integers. A minus sign selects the
  // signed type; otherwise 18446744073709551615 still fits the unsigned one, and the next number
  // up falls through to double.
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    if (lit[0] == '-') {
      std::int64_t i;
      auto [ptr, ec] = std::from_chars(first, last, i);
      if (ec == std::errc{} && ptr == last) value = i, done = true;
      if (done && i == 0) value = -0.0;  // "-0" keeps its sign
    } else {
      std::uint64_t u;
      auto [ptr, ec] = std::from_chars(first, last, u);
      if (ec == std::errc{} && ptr == last) value = u, done = true;
    }
  }
  if (!done) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // This error covers values too large and too small alike, and strtod tells them apart. 1e-400
    // comes back as zero or nearly so and is accepted; 1e400 comes back infinite and is refused,
    // or kept as raw text when literals are to be preserved.
    if (ec == std::errc::result_out_of_range) {
      d = std::strtod(std::string(lit).c_str(), nullptr);
      if (std::isinf(d)) {
        if (keep_literal) return Raw(std::string(lit));
        return Failf("json: cannot unmarshal number {} into value of type float64", lit);
      }
    }
    value = d;
  }
  // Keeps the literal as raw text when encoding the value would spell it differently. "1.5" comes
  // out the same and stays a number; "1.0" would come out as "1" and "1e2" as "100", so both
  // become raw.
  if (keep_literal) {
    std::string written;
    AppendValue(written, value, EncodeOptions{}, nullptr);
    if (written != lit) return Raw(std::string(lit));
  }
  return value;
}

// Parser output: the DOM for Parse, nodes with source spans for record decoding.
void SetNull(Json& j) { j = nullptr; }
void SetNull(detail::Node& n) { n.kind = detail::Kind::kNull; }
void SetBool(Json& j, bool b) { j = b; }
void SetBool(detail::Node& n, bool b) {
  n.kind = detail::Kind::kBool;
  n.boolean = b;
}
void SetString(Json& j, std::string&& s) { j = std::move(s); }
void SetString(detail::Node& n, std::string&& s) {
  n.kind = detail::Kind::kString;
  n.str = std::move(s);
}
Result<> SetNumber(Json& j, std::string_view lit, bool keep) {
  j = LUMRIK_TRY(NumberValue(lit, keep));
  return Ok();
}
// No conversion happens here, so a literal beyond double's range is accepted; its digits stay
// reachable through the span that SetSpan stores.
Result<> SetNumber(detail::Node& n, std::string_view, bool) {
  n.kind = detail::Kind::kNumber;
  return Ok();
}
void StartArray(Json& j) { j = Json::array(); }
void StartArray(detail::Node& n) { n.kind = detail::Kind::kArray; }
// Needs StartArray to have run on j first, since the reference to the array is taken without a
// check for another type.
void Append(Json& j, Json&& e) { j.get_ref<Json::array_t&>().push_back(std::move(e)); }
void Append(detail::Node& n, detail::Node&& e) { n.items.push_back(std::move(e)); }
void StartObject(Json& j) { j = Json::object(); }
void StartObject(detail::Node& n) { n.kind = detail::Kind::kObject; }
void SetSpan(Json&, std::string_view) {}
// The span points into the parsed text, which must outlive the node for as long as its text is
// read.
void SetSpan(detail::Node& n, std::string_view span) { n.text = span; }

// Member names seen in one object, for duplicate rules and for the DOM's last-wins.
class Members {
 public:
  explicit Members(const ParseOptions& o) : o_(o) {}

  // Keeps first-seen order while the last value wins: {"a":1,"b":2,"a":3} yields a as 3, followed
  // by b as 2.
  Result<> Add(Json& obj, std::string&& key, Json&& value) {
    LUMRIK_TRY(Check(key));
    // Appending to the underlying container bypasses the map's own search for an existing key,
    // which is linear. index_ takes over that search, and its positions stay valid because members
    // are only appended or overwritten.
    auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
    if (auto it = index_.find(key); it != index_.end()) {
      members[it->second].second = std::move(value);  // the last duplicate wins
      return Ok();
    }
    // Stores a copy of key, so it has to come before the move below.
    index_.emplace(key, members.size());
    members.emplace_back(std::move(key), std::move(value));
    return Ok();
  }

  Result<> Add(detail::Node& obj, std::string&& key, detail::Node&& value) {
    // Nodes keep duplicates side by side, so names are recorded just when a rule may refuse them.
    // The stored position is not used on this path.
    if (o_.reject_duplicate_keys || o_.reject_case_duplicate_keys) {
      LUMRIK_TRY(Check(key));
      index_.emplace(key, 0);
    }
    obj.keys.push_back(std::move(key));
    obj.items.push_back(std::move(value));
    return Ok();
  }

 private:
  Result<> Check(const std::string& key) {
    // Tested first so that an exact repeat gets the plain message when both rules are on.
    if (o_.reject_duplicate_keys && index_.contains(key))
      return Failf("json: duplicate member name {}", text::Quote(key));
    if (o_.reject_case_duplicate_keys) {
      // Maps the lowered name to its first spelling for the error text: "ID" after "id" is refused
      // and names "id". With this rule alone, an exact repeat fails here as well. Only ASCII
      // letters are folded.
      auto [it, added] = folded_.emplace(text::ToLowerASCII(key), key);
      if (!added)
        return Failf("json: duplicate member name {} (same as {} without regard to case)",
                     text::Quote(key), text::Quote(it->second));
    }
    return Ok();
  }

  // Held by reference, so the options must outlive this object.
  const ParseOptions& o_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, std::string> folded_;
};

// Recursive descent with pos_ as the only moving state. A step starts at the first unread byte
// and, on success, leaves pos_ just past what it took. Syntax reports the byte at pos_, so a
// failing step must leave pos_ on the offending byte.
class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& o) : s_(s), o_(o) {}

  template <class Out>
  Result<> Document(Out& out) {
    // A limit of zero means none. The size is tested before the UTF-8 scan, so an oversized
    // document is refused without being read.
    if (o_.max_bytes != 0 && s_.size() > o_.max_bytes) return Fail(detail::TooLarge(o_.max_bytes));
    if (o_.require_utf8 && !text::ValidUTF8(s_)) return Failf("json: document is not valid UTF-8");
    SkipSpace();
    LUMRIK_TRY(Value(out, 0));
    SkipSpace();
    if (pos_ < s_.size()) {
      Error err = Syntax("after top-level value");
      // The true flag marks input left over after one complete value, which sets it apart from an
      // error inside the value.
      return Fail(std::move(err).WithDetail(SyntaxError{pos_, true}));
    }
    return Ok();
  }

 private:
  Error Syntax(std::string_view context) const {
    // Running out of input gets its own message whatever the context, as there is no character to
    // name.
    if (pos_ >= s_.size())
      return Error("unexpected end of JSON input").WithDetail(SyntaxError{s_.size()});
    return Errorf("invalid character {} {}", QuoteChar(static_cast<unsigned char>(s_[pos_])),
                  context)
        .WithDetail(SyntaxError{pos_});
  }
  Error End() const {
    return Error("unexpected end of JSON input").WithDetail(SyntaxError{s_.size()});
  }

  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  void SkipDigits() {
    while (AtDigit()) ++pos_;
  }
  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  template <class Out>
  Result<> Value(Out& out, std::size_t depth) {
    if (pos_ >= s_.size()) return Fail(End());
    // Callers skip white space first, so the span taken from here covers the value alone.
    const std::size_t begin = pos_;
    const char c = s_[pos_];
    if (c == '{') {
      // Only arrays and objects add a level; a scalar passes through without touching the depth.
      LUMRIK_TRY(Object(out, depth + 1));
    } else if (c == '[') {
      LUMRIK_TRY(Array(out, depth + 1));
    } else if (c == '"') {
      std::string str = LUMRIK_TRY(String());
      SetString(out, std::move(str));
    } else if (c == 't') {
      LUMRIK_TRY(Literal("true"));
      SetBool(out, true);
    } else if (c == 'f') {
      LUMRIK_TRY(Literal("false"));
      SetBool(out, false);
    } else if (c == 'n') {
      LUMRIK_TRY(Literal("null"));
      SetNull(out);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Number checks just the grammar and moves pos_; the conversion then works on exactly that
      // slice.
      LUMRIK_TRY(Number());
      LUMRIK_TRY(SetNumber(out, s_.substr(begin, pos_ - begin), o_.keep_number_literals));
    } else {
      return Fail(Syntax("looking for beginning of value"));
    }
    SetSpan(out, s_.substr(begin, pos_ - begin));
    return Ok();
  }

  Result<> Literal(std::string_view word) {
    // Value has already matched the first letter. In "nulx" the error falls on the x, while "nul"
    // counts as input that ended early.
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return Fail(End());
      if (s_[pos_] != word[i])
        return Fail(Syntax(fmt::format("in literal {} (expecting '{}')", word, word[i])));
    }
    return Ok();
  }

  Result<> Number() {
    if (At('-')) {
      ++pos_;
      if (pos_ >= s_.size()) return Fail(End());
      if (!AtDigit()) return Fail(Syntax("in numeric literal"));
    }
    // A leading zero takes no further digits. "012" therefore ends after the 0, and the caller
    // rejects the 1 as a stray character.
    if (At('0')) {
      ++pos_;
    } else {
      SkipDigits();
    }
    if (At('.')) {
      ++pos_;
      if (pos_ >= s_.size()) return Fail(End());
      if (!AtDigit()) return Fail(Syntax("after decimal point in numeric literal"));
      SkipDigits();
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      if (pos_ >= s_.size()) return Fail(End());
      if (!AtDigit()) return Fail(Syntax("in exponent of numeric literal"));
      SkipDigits();
    }
    return Ok();
  }

  // Four hexadecimal digits at pos_; an error names the first that is not one.
  Result<char32_t> Hex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return Fail(End());
      const int d = text::HexDigitValue(s_[pos_]);
      if (d < 0) return Fail(Syntax("in \\u hexadecimal character escape"));
      r = (r << 4) | static_cast<char32_t>(d);
    }
    return r;
  }

  // The low half of a surrogate pair written as the next escape, if there is one.
  std::optional<char32_t> LowSurrogateAhead() const {
    // Looks ahead without moving pos_. If these six bytes are not a low half, String reads them
    // again as ordinary input and reports a malformed escape there.
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return std::nullopt;
    char32_t r = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int d = text::HexDigitValue(s_[i]);
      if (d < 0) return std::nullopt;
      r = (r << 4) | static_cast<char32_t>(d);
    }
    if (r < 0xDC00 || r > 0xDFFF) return std::nullopt;
    return r;
  }

  Result<std::string> String() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return Fail(End());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail(Syntax("in string literal"));
      if (c < 0x80 && c != '\\') {
        // Gathers a run of plain ASCII and appends it at once, stopping at whatever the loop has
        // to examine: a quote, a backslash, a control character or a non-ASCII byte.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          const auto d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      if (c >= 0x80) {
        const text::Rune r = text::DecodeRune(s_.substr(pos_));
        // A broken byte becomes U+FFFD and reading goes on, unless require_utf8 had the document
        // refused beforehand.
        if (r.rune == text::kRuneError && r.width == 1) {
          text::AppendRune(out, text::kRuneError);
        } else {
          out.append(s_.substr(pos_, r.width));
        }
        pos_ += r.width;
        continue;
      }
      ++pos_;  // backslash
      if (pos_ >= s_.size()) return Fail(End());
      const char e = s_[pos_];
      // The simple escapes go straight back to the outer loop with continue; only 'u' breaks out
      // to the code after the switch.
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          ++pos_;
          continue;
        case 'b':
          out.push_back('\b');
          ++pos_;
          continue;
        case 'f':
          out.push_back('\f');
          ++pos_;
          continue;
        case 'n':
          out.push_back('\n');
          ++pos_;
          continue;
        case 'r':
          out.push_back('\r');
          ++pos_;
          continue;
        case 't':
          out.push_back('\t');
          ++pos_;
          continue;
        case 'u':
          break;
        default:
          return Fail(Syntax("in string escape code"));
      }
      ++pos_;
      char32_t r = LUMRIK_TRY(Hex4());
      if (r >= 0xD800 && r <= 0xDFFF) {
        const std::optional<char32_t> low = r <= 0xDBFF ? LowSurrogateAhead() : std::nullopt;
        if (low) {
          r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
          // Steps over the second escape, a backslash, a u and four digits, which the look-ahead
          // left unread.
          pos_ += 6;
        } else {
          // Just this one escape is replaced, so whatever follows it is still read by itself.
          r = text::kRuneError;  // unpaired half
        }
      }
      text::AppendRune(out, r);
    }
  }

  // Steps over an opening bracket; true when its closing bracket follows at once.
  Result<bool> Open(char close, std::size_t depth) {
    // Tested before stepping in, so the error names the bracket that went too deep. With a limit
    // of 1, [1] is accepted and [[1]] is not.
    if (depth > o_.max_depth) return Fail(Syntax("exceeded max depth"));
    ++pos_;
    SkipSpace();
    if (!At(close)) return false;
    ++pos_;
    return true;
  }

  // After an element: true at a comma, false at the closing bracket.
  Result<bool> More(char close, std::string_view context) {
    SkipSpace();
    if (pos_ >= s_.size()) return Fail(End());
    // Steps past the character in both cases, so the caller resumes after the comma or after the
    // closed container.
    if (s_[pos_] == ',' || s_[pos_] == close) return s_[pos_++] == ',';
    return Fail(Syntax(context));
  }

  template <class Out>
  Result<> Array(Out& out, std::size_t depth) {
    StartArray(out);
    if (LUMRIK_TRY(Open(']', depth))) return Ok();
    for (;;) {
      SkipSpace();
      Out element;
      // After a comma a value is required, so the bracket in "[1,]" fails here as the start of a
      // value.
      LUMRIK_TRY(Value(element, depth));
      Append(out, std::move(element));
      if (!LUMRIK_TRY(More(']', "after array element"))) return Ok();
    }
  }

  template <class Out>
  Result<> Object(Out& out, std::size_t depth) {
    StartObject(out);
    if (LUMRIK_TRY(Open('}', depth))) return Ok();
    Members members(o_);
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(End());
      // Also catches a trailing comma, since the brace in {"a":1,} is not a quote.
      if (s_[pos_] != '"') return Fail(Syntax("looking for beginning of object key string"));
      std::string key = LUMRIK_TRY(String());
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(End());
      if (s_[pos_] != ':') return Fail(Syntax("after object key"));
      ++pos_;
      SkipSpace();
      Out value;
      LUMRIK_TRY(Value(value, depth));
      // Runs after the value has been read, so an error inside a repeated member's value is
      // reported before the repetition.
      LUMRIK_TRY(members.Add(out, std::move(key), std::move(value)));
      if (!LUMRIK_TRY(More('}', "after object key:value pair"))) return Ok();
    }
  }

  std::string_view s_;
  const ParseOptions& o_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- Raw nodes ----------------------------------------------------------------------

Json Raw(std::string text) {
  // The text is stored unchecked; the encoder and View both count on it being one valid JSON
  // value.
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

bool IsRaw(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

std::string_view RawText(const Json& v) {
  if (!IsRaw(v)) return {};
  const auto& bytes = v.get_binary();
  // The view points into v's own bytes and lasts no longer than they do.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Public functions ---------------------------------------------------------------

std::string Encode(const Json& v, const EncodeOptions& options) {
  return EncodeImpl(v, options, nullptr);
}

Result<std::string> EncodeChecked(const Json& v, const EncodeOptions& options) {
  bool unsupported = false;
  std::string out = EncodeImpl(v, options, &unsupported);
  if (unsupported) {
    // The flag is set only for a non-finite number that the encoder reached, so the search finds
    // one. It costs a second walk, made just on this failure.
    const double d = FindUnsupported(v)->get<double>();
    return Failf("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
  }
  return out;
}

std::string FormatNumber(double v) {
  std::string out;
  AppendFloat(out, v, nullptr);
  return out;
}

Result<Json> Parse(std::string_view text, const ParseOptions& options) {
  Json out;
  Parser parser(text, options);
  LUMRIK_TRY(parser.Document(out));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ObjectMembersRaw(std::string_view text) {
  detail::Node node = LUMRIK_TRY(detail::ParseNode(text, ParseOptions{}));
  std::vector<std::pair<std::string, std::string>> members;
  // null counts as an object without members. Repeated names are all returned, in source order,
  // and the values are copied, so the result does not depend on text.
  if (node.kind == detail::Kind::kNull) return members;
  if (node.kind != detail::Kind::kObject)
    return Failf("json: cannot unmarshal {} into value of type object",
                 detail::KindName(node.kind));
  members.reserve(node.keys.size());
  for (std::size_t i = 0; i < node.keys.size(); ++i)
    members.emplace_back(std::move(node.keys[i]), std::string(node.items[i].text));
  return members;
}

// ---- Record decoding support --------------------------------------------------------

namespace detail {

Result<Node> ParseNode(std::string_view text, const ParseOptions& options) {
  Node out;
  // The nodes hold spans into text rather than copies, so text must stay alive while they are
  // used.
  Parser parser(text, options);
  LUMRIK_TRY(parser.Document(out));
  return out;
}

// Exactly one of json_ and node_ is set afterwards, and the other methods choose by it. Nothing is
// copied from json, and the spans of parsed raw text point into its bytes, so json must outlive
// the view and its children.
View::View(const Json& json) : json_(&json) {
  if (!IsRaw(json)) return;
  // Raw text is one valid value by contract; anything else reads as null.
  auto parsed = ParseNode(json::RawText(json), ParseOptions{});
  owned_ = std::make_shared<const Node>(parsed ? std::move(*parsed) : Node{});
  node_ = owned_.get();
  json_ = nullptr;
}

Kind View::kind() const {
  if (node_) return node_->kind;
  switch (json_->type()) {
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Kind::kNumber;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    // Covers null, discarded values and binary values that are not raw, in line with what the
    // encoder writes for them.
    default:
      return Kind::kNull;
  }
}

// Ask kind() first: on a DOM value of another type the library throws, while a node just returns
// its field.
bool View::boolean() const { return node_ ? node_->boolean : json_->get<bool>(); }

std::string_view View::string() const {
  return node_ ? std::string_view(node_->str)
               : std::string_view(json_->get_ref<const std::string&>());
}

// A node gives the source spelling and a DOM value the encoder's, so the same 1.0 reads as "1.0"
// from one and "1" from the other.
std::string View::NumberText() const { return node_ ? std::string(node_->text) : Encode(*json_); }

std::size_t View::size() const {
  if (node_) return node_->items.size();
  return json_->is_structured() ? json_->size() : 0;
}

std::string_view View::key(std::size_t i) const {
  // The index is not checked here, so i must be below size() and the value must be an object.
  if (node_) return node_->keys[i];
  const auto& obj = json_->get_ref<const Json::object_t&>();
  return (obj.begin() + static_cast<std::ptrdiff_t>(i))->first;
}

View View::item(std::size_t i) const {
  if (node_) {
    View child(node_->items[i]);
    child.owned_ = owned_;  // keeps a parsed raw node alive
    return child;
  }
  // An element that is itself raw is parsed by the constructor, so its child view works on nodes
  // from there on.
  if (json_->is_array()) return View((*json_)[i]);
  const auto& obj = json_->get_ref<const Json::object_t&>();
  return View((obj.begin() + static_cast<std::ptrdiff_t>(i))->second);
}

std::string View::RawText() const {
  if (node_) return std::string(node_->text);
  EncodeOptions o;
  // HTML characters stay as they are, since this text is meant to stand for the value itself.
  o.escape_html = false;
  return Encode(*json_, o);
}

Result<Json> View::ToDom() const {
  if (json_) return *json_;
  // Parses the span again under default options, so duplicate names that the node kept side by
  // side collapse to the last one.
  return Parse(node_->text);
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Error TypeError(const DecodeState& state, std::string value, std::string type) {
  // Built before the return, which moves value and type into the error's detail and leaves them
  // unfit for formatting.
  std::string text =
      state.path.empty()
          ? fmt::format("json: cannot unmarshal {} into value of type {}", value, type)
          : fmt::format("json: cannot unmarshal {} into field {} of type {}", value, state.path,
                        type);
  return Error(std::move(text))
      .WithDetail(UnmarshalTypeError{std::move(value), std::move(type), state.path});
}

Error UnknownField(std::string_view name) {
  return Errorf("json: unknown field {}", text::Quote(name));
}

Error TooLarge(std::size_t max_bytes) {
  return Errorf("json: document exceeds {} bytes", max_bytes);
}

bool NamesEqualFold(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

}  // namespace detail
}  // namespace lumrik::base::json

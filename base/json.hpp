// JSON on nlohmann/json with the product's rules:
//  - Encode: compact; "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e,
//    \u0026, \u2028, \u2029; invalid UTF-8 in strings written as \ufffd; object members
//    in DOM order (records in declared order, std::map in sorted order); raw nodes and
//    kept number literals written verbatim.
//  - Lenient record decoding: member names matched without regard to ASCII case (an exact
//    match preferred), unknown members ignored, the last duplicate wins, wrong types
//    refused, fractions refused for integers, null leaves scalars unchanged and clears
//    lists, maps and optionals; decoding goes over the values already in the record.
//  - Strict decoding for trust boundaries: size limit before parsing, valid UTF-8,
//    exactly one value, no member outside the record, optional duplicate-key rules.
//  - Raw pass-through: members only forwarded keep their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace lumrik::base::json {

// The DOM keeps member order as parsed or inserted.
using Json = nlohmann::ordered_json;

// ---- Raw JSON text -------------------------------------------------------------

// A JSON value kept as its exact source text (like a forwarded member).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// A DOM node that Encode writes verbatim. The text must be one valid JSON value.
Json Raw(std::string text);
bool IsRaw(const Json& v);
// The text of a raw node (empty view for other nodes).
std::string_view RawText(const Json& v);

// ---- Encoding -------------------------------------------------------------------

struct EncodeOptions {
  // Escape "<", ">" and "&" (on by default, as the product's encoder does).
  bool escape_html = true;
  // Sort the members of every object by key (bytewise) before writing.
  bool sort_keys = false;
  // Indented output when non-empty: each element on its own line, prefix + indent
  // repeated per level, ": " after keys (the usual pretty form). No final line feed.
  std::string indent;
  std::string prefix;
  // Write backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool short_bf_escapes = false;
};

// Raw nodes are written compacted (white space between tokens dropped, "<", ">", "&",
// U+2028 and U+2029 escaped when escape_html is on) and otherwise byte for byte, so an
// already compact raw text comes out unchanged. NaN and infinities are written as null;
// EncodeChecked refuses them instead ("json: unsupported value: NaN").
std::string Encode(const Json& v, const EncodeOptions& options = {});
Result<std::string> EncodeChecked(const Json& v, const EncodeOptions& options = {});
// Go's shortest round-trip form of a float ("1e+21", "0.000001", "1.5", "100").
std::string FormatNumber(double v);

// ---- Parsing --------------------------------------------------------------------

struct ParseOptions {
  // Refuse documents larger than this before parsing (0: no limit).
  std::size_t max_bytes = 0;
  // Refuse invalid UTF-8 in strings; when false it is replaced by U+FFFD.
  bool require_utf8 = false;
  // Keep number literals as raw nodes when re-encoding them would change the text
  // ("1.0", "1e3", big integers), so they pass through byte for byte.
  bool keep_number_literals = false;
  // Refuse an object with two members of the same name.
  bool reject_duplicate_keys = false;
  // Refuse an object with two members whose names are equal without regard to ASCII
  // case (exact duplicates included).
  bool reject_case_duplicate_keys = false;
  // Deepest nesting accepted. Parsing, encoding and nlohmann's own copies recurse per
  // level, so the default stays well inside a thread's stack (sanitizer builds included).
  std::size_t max_depth = 1000;
};

// Detail on syntax errors (base::As<SyntaxError>): byte offset of the offending input, and
// whether it follows a complete value (trailing data rather than a malformed value).
struct SyntaxError {
  std::size_t offset;
  bool trailing = false;
};

// Detail on "json: cannot unmarshal ..." errors.
struct UnmarshalTypeError {
  std::string value;  // "string", "number", "number 1.5", ...
  std::string type;   // "bool", "int", "[]string", ...
  std::string field;  // dotted member path, empty at the top level
};

// Exactly one JSON value, white space around it allowed, nothing after it.
// Errors read like "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input", "invalid character 'x' after top-level value".
Result<Json> Parse(std::string_view text, const ParseOptions& options = {});

// The members of a JSON object as (name, raw value text) in document order,
// duplicates included; the value texts are the exact source bytes. JSON null gives
// no members; any other non-object is an error.
Result<std::vector<std::pair<std::string, std::string>>> ObjectMembersRaw(std::string_view text);

// ---- Records ---------------------------------------------------------------------

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,  // left out when false, 0, "", empty list or map, absent optional
};

template <class T, class M>
struct FieldDesc {
  const char* name;
  M T::* member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(const char* name, M T::* member, unsigned flags = kNone) {
  return {name, member, flags};
}

// Specialise for every record type:
//   template <> struct Record<Config> {
//     static constexpr auto fields = std::tuple{Field("channel", &Config::channel), ...};
//   };
// A record may also give `static constexpr const char* name = "Config";` for its
// type in error texts.
template <class T>
struct Record;

// Supported member types: bool, integers, double, std::string, RawJson, Json,
// std::vector<U>, std::optional<U>, std::map<std::string, U>, and records.
template <class T>
Json ToJson(const T& value);

template <class T>
std::string EncodeRecord(const T& value, const EncodeOptions& options = {}) {
  return Encode(ToJson(value), options);
}

// Lenient decoding over the values already in `out`. Wrong types give errors such as
// "json: cannot unmarshal string into field update.enabled of type bool". Decoding from
// text reads member values from the source: RawJson members get their exact bytes,
// duplicate members are applied in turn (a nested record gets both), integers are read
// from their literals. On an error `out` may be partly updated.
template <class T>
Result<> DecodeLenient(const Json& doc, T& out);
template <class T>
Result<> DecodeLenient(std::string_view text, T& out);
// Text overloads, so that a std::string or a literal is not taken for a DOM.
template <class T>
Result<> DecodeLenient(const std::string& text, T& out) {
  return DecodeLenient(std::string_view(text), out);
}
template <class T>
Result<> DecodeLenient(const char* text, T& out) {
  return DecodeLenient(std::string_view(text), out);
}

struct StrictOptions {
  std::size_t max_bytes = 0;  // 0: no limit ("json: document exceeds N bytes")
  bool require_utf8 = true;
  bool reject_duplicate_keys = false;
  bool reject_case_duplicate_keys = false;
  // Member names must match a field exactly (case included).
  bool exact_names = false;
};

// Strict decoding: size limit first, then UTF-8, one value, and no member outside the
// record ("json: unknown field \"x\""), recursively for nested records.
template <class T>
Result<T> DecodeStrict(std::string_view text, const StrictOptions& options = {});

}  // namespace lumrik::base::json

#include "base/json_impl.hpp"  // templates

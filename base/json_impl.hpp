// Template definitions of base/json.hpp.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

namespace lumrik::base::json::detail {

// Integers and fractions share kNumber; whether a literal fits is decided later, in DecodeNumber,
// once the target type is known.
enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A parsed value that keeps its exact source text; record decoding reads from it so
// that duplicates, number literals and raw members survive.
struct Node {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string str;                // string value
  // A view owns nothing, so the bytes it refers to must outlive the node.
  std::string_view text;          // exact source bytes of the value
  // For an object keys[i] names items[i]. Decoding walks both by the same index, so {"a":1,"a":3}
  // is seen as two members in turn.
  std::vector<std::string> keys;  // object member names in order, duplicates kept
  std::vector<Node> items;        // array elements or object member values
};

// The text decoders parse the whole document here before they touch a record, so a syntax error
// leaves the caller's values as they were.
Result<Node> ParseNode(std::string_view text, const ParseOptions& options);

// One value under decoding: a parsed node or a DOM node (raw DOM nodes are parsed).
class View {
 public:
  // Just the address is kept: the node must outlive this view.
  explicit View(const Node& node) : node_(&node) {}
  explicit View(const Json& json);

  Kind kind() const;
  bool boolean() const;
  std::string_view string() const;
  std::string NumberText() const;  // the literal as written
  std::size_t size() const;
  std::string_view key(std::size_t i) const;
  View item(std::size_t i) const;
  std::string RawText() const;  // the value as JSON text
  Result<Json> ToDom() const;

 private:
  const Node* node_ = nullptr;
  const Json* json_ = nullptr;
  // Copies of a view share this node, which lives until the last of them is gone.
  std::shared_ptr<const Node> owned_;
};

// One state goes by reference through the whole recursion. The two flags stay as the caller set
// them, while path grows and shrinks with the record being visited.
struct DecodeState {
  bool strict = false;
  bool exact_names = false;
  // List indexes and map keys are not added: the bad element in {"args":["x",1]} is reported under
  // plain "args".
  std::string path;  // dotted member path of the field under decoding
};

std::string_view KindName(Kind kind);
Error TypeError(const DecodeState& state, std::string value, std::string type);
Error UnknownField(std::string_view name);
Error TooLarge(std::size_t max_bytes);
bool NamesEqualFold(std::string_view a, std::string_view b);

template <class T> struct IsVector : std::false_type {};
template <class U, class A> struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class U> struct IsOptional<std::optional<U>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
// Only maps keyed by std::string match. A map with another key type falls through to the record
// branches and stops at their static_assert.
template <class U, class C, class A> struct IsMap<std::map<std::string, U, C, A>> : std::true_type {};

// Record<T> is declared but not defined in general, so for a type without a specialisation this is
// simply false rather than a compile error.
template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class T>
concept HasRecordName = requires { Record<T>::name; };

// Builds the type part of an error text by recursion, so a vector of strings gives "[]string".
template <class T>
std::string TypeName() {
  // bool is an integral type as well, so it has to be tested before the integer branch.
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr int bits = sizeof(T) * 8;
    std::string name = std::is_signed_v<T> ? "int" : "uint";
    // int and unsigned keep their bare names; other integers get their width, as in "uint8" for
    // std::uint8_t.
    if (!std::is_same_v<T, int> && !std::is_same_v<T, unsigned>) name += std::to_string(bits);
    return name;
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "interface {}";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    // Null is accepted before an optional's content is looked at, so a mismatch can only concern
    // the inner type.
    return TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (HasRecordName<T>) {
    return Record<T>::name;
  } else {
    static_assert(IsRecord<T>, "unsupported JSON member type");
    return "object";
  }
}

// Decides what kOmitEmpty leaves out. An optional is judged by presence alone, so one that holds 0
// is still written, and a Json holding false is not empty because only null is.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value ||
                       std::is_same_v<T, RawJson>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Json ToJsonValue(const T& v) {
  // Without this earlier branch a bool would be taken for an unsigned integer and written as 1 or
  // 0.
  if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // The unsigned path stays separate because 18446744073709551615 does not fit a signed 64-bit
    // value.
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // Raw needs one valid JSON value and an empty text is none, so null stands in for it.
    return v.text.empty() ? Json(nullptr) : Raw(v.text);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ToJsonValue(e));
    return arr;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToJsonValue(*v) : Json(nullptr);
  } else if constexpr (IsMap<T>::value) {
    Json obj = Json::object();
    // New keys go to the end of an ordered object, so the map's sorted order becomes the output
    // order.
    for (const auto& [k, e] : v) obj[k] = ToJsonValue(e);
    return obj;
  } else {
    static_assert(IsRecord<T>, "unsupported JSON member type");
    Json obj = Json::object();
    // The comma fold visits the fields from left to right, which makes the declared order the
    // output order.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            // This return leaves the lambda for one field only; the fold goes on with the next.
            if ((field.flags & kOmitEmpty) && IsEmpty(v.*(field.member))) return;
            obj[field.name] = ToJsonValue(v.*(field.member));
          };
          (one(f), ...);
        },
        Record<T>::fields);
    return obj;
  }
}

// DecodeValue and DecodeField call one another: a record hands a member down, and that member may
// be a record too.
template <class T>
Result<> DecodeValue(const View& v, T& out, DecodeState& st);

// Expects a number node. Integers are read straight from the literal with no detour through
// double, so large 64-bit values keep their last digits.
template <class T>
Result<> DecodeNumber(const View& v, T& out, DecodeState& st) {
  const std::string lit = v.NumberText();
  const char* first = lit.data();
  const char* last = first + lit.size();
  if constexpr (std::is_integral_v<T>) {
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole literal must be used up. "1.5" stops at the point and "1e3" at the "e", so both
    // are refused for integers; 256 is out of range for uint8, and a minus sign is not accepted
    // for unsigned types.
    if (ec != std::errc{} || ptr != last) return Fail(TypeError(st, "number " + lit, TypeName<T>()));
    out = value;
  } else {
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // from_chars reports too large and too small alike. strtod tells them apart: 1e400 becomes
    // infinity and is refused, 1e-400 becomes 0 and is kept.
    if (ec == std::errc::result_out_of_range && ptr == last) {
      value = std::strtod(lit.c_str(), nullptr);  // underflow is zero, not an error
      if (std::isinf(value)) return Fail(TypeError(st, "number " + lit, TypeName<T>()));
    } else if (ec != std::errc{} || ptr != last) {
      return Fail(TypeError(st, "number " + lit, TypeName<T>()));
    }
    if constexpr (std::is_same_v<T, float>) {
      // A value can be finite as a double and still overflow a float, as 1e39 does.
      if (std::isinf(static_cast<float>(value)))
        return Fail(TypeError(st, "number " + lit, TypeName<T>()));
    }
    out = static_cast<T>(value);
  }
  return Ok();
}

template <class T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Index of the field for a member name: the exact name first, else (unless exact
// names are required) the first that differs only in ASCII case; -1 when none.
template <class T>
int FindField(std::string_view key, bool exact_only) {
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, FieldCount<T>()>{f.name...}; },
      Record<T>::fields);
  // The exact pass must finish over all names before folding starts; otherwise "ID" would land in
  // an earlier field called "id".
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  if (exact_only) return -1;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (NamesEqualFold(names[i], key)) return static_cast<int>(i);
  return -1;
}

// Turns a run-time index into a typed member by counting through the tuple. The index must come
// from FindField and not be -1: with no match nothing is decoded and the default result is
// returned.
template <class T>
Result<> DecodeField(const View& v, T& out, int index, DecodeState& st) {
  Result<> result;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        auto one = [&](const auto& field) {
          if (i++ != index) return;
          // The old length is enough to undo the append. Nothing returns between here and the
          // resize, so the path is restored after a failure too.
          const std::size_t saved = st.path.size();
          if (!st.path.empty()) st.path += '.';
          // The declared name is used, not the spelling in the document, so
          // "Update":{"Interval":1.5} is reported as update.interval.
          st.path += field.name;
          result = DecodeValue(v, out.*(field.member), st);
          st.path.resize(saved);
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return result;
}

template <class T>
Result<> DecodeValue(const View& v, T& out, DecodeState& st) {
  const Kind kind = v.kind();
  // Raw and DOM members come before the null handling because they store null as a value instead
  // of skipping it.
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = v.RawText();
    return Ok();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = LUMRIK_TRY(v.ToDom());
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (kind == Kind::kNull) {
      out.reset();
      return Ok();
    }
    // A present optional is decoded over, so a record inside it keeps the members the document
    // does not name.
    if (!out) out.emplace();
    return DecodeValue(v, *out, st);
  } else {
    if (kind == Kind::kNull) {
      // Scalars and records fall through unchanged on null; only lists and maps are emptied.
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return Ok();
    }
    auto mismatch = [&] { return Fail(TypeError(st, std::string(KindName(kind)), TypeName<T>())); };
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::kBool) return mismatch();
      out = v.boolean();
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (kind != Kind::kNumber) return mismatch();
      return DecodeNumber(v, out, st);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::kString) return mismatch();
      out = std::string(v.string());
    } else if constexpr (IsVector<T>::value) {
      if (kind != Kind::kArray) return mismatch();
      // Elements are decoded into a new list that is moved in at the end, so a bad element leaves
      // the old list whole.
      T fresh;
      fresh.resize(v.size());
      for (std::size_t i = 0; i < fresh.size(); ++i) LUMRIK_TRY(DecodeValue(v.item(i), fresh[i], st));
      out = std::move(fresh);
    } else if constexpr (IsMap<T>::value) {
      if (kind != Kind::kObject) return mismatch();
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Each map element starts from its default, so an existing entry is replaced, not merged,
        // and {"A":null} stores an empty string in a map of strings. Entries stored before an
        // error stay.
        typename T::mapped_type element{};
        LUMRIK_TRY(DecodeValue(v.item(i), element, st));
        out.insert_or_assign(std::string(v.key(i)), std::move(element));
      }
    } else {
      static_assert(IsRecord<T>, "unsupported JSON member type");
      if (kind != Kind::kObject) return mismatch();
      // The loop follows the document, not the field list, which is why repeated members are
      // applied one after another and the last scalar wins.
      for (std::size_t i = 0; i < v.size(); ++i) {
        const int index = FindField<T>(v.key(i), st.exact_names);
        if (index < 0) {
          // Members ahead of the unknown one are already written at this point; DecodeStrict drops
          // its local record when that happens.
          if (st.strict) return Fail(UnknownField(v.key(i)));
          continue;
        }
        LUMRIK_TRY(DecodeField(v.item(i), out, index, st));
      }
    }
    return Ok();
  }
}

}  // namespace lumrik::base::json::detail

namespace lumrik::base::json {

template <class T>
Json ToJson(const T& value) {
  return detail::ToJsonValue(value);
}

template <class T>
Result<> DecodeLenient(const Json& doc, T& out) {
  detail::DecodeState st;
  return detail::DecodeValue(detail::View(doc), out, st);
}

template <class T>
Result<> DecodeLenient(std::string_view text, T& out) {
  // The view below points into this node, so it has to stay a named local until decoding ends.
  detail::Node node = LUMRIK_TRY(detail::ParseNode(text, ParseOptions{}));
  detail::DecodeState st;
  return detail::DecodeValue(detail::View(node), out, st);
}

template <class T>
Result<T> DecodeStrict(std::string_view text, const StrictOptions& options) {
  // A document of exactly max_bytes passes. Checking first means an oversized text costs no
  // parsing, and it is reported as too large even when it is malformed.
  if (options.max_bytes != 0 && text.size() > options.max_bytes)
    return Fail(detail::TooLarge(options.max_bytes));
  ParseOptions parse;
  parse.require_utf8 = options.require_utf8;
  parse.reject_duplicate_keys = options.reject_duplicate_keys;
  parse.reject_case_duplicate_keys = options.reject_case_duplicate_keys;
  detail::Node node = LUMRIK_TRY(detail::ParseNode(text, parse));
  detail::DecodeState st;
  st.strict = true;
  st.exact_names = options.exact_names;
  // Decoding starts from the record's own defaults, and the record is returned only on success, so
  // no partly filled result gets out.
  T out{};
  LUMRIK_TRY(detail::DecodeValue(detail::View(node), out, st));
  return out;
}

}  // namespace lumrik::base::json

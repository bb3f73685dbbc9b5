#include <unicode/utf8.h>

#include "base/json.hpp"
#include "launcher/internal/fingerprint/internal.hpp"
#include "launcher/internal/fingerprint/text.hpp"

namespace lumrik::fingerprint {

namespace json = base::json;

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CompactJSON(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
  bool in_string = false;
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (!in_string) {
      if (!IsJSONSpace(c)) out += c;
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '\\') {
      out.append(v.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
      continue;
    }
    if (static_cast<std::uint8_t>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    std::size_t start = i;
    UChar32 rune;
    U8_NEXT(p, i, v.size(), rune);
    if (rune < 0)
      out += "\\ufffd";
    else if (rune == 0x2028 || rune == 0x2029)
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    else
      out.append(v.substr(start, i - start));
  }
  return out;
}

Result<std::optional<Members>> DecodeMembers(std::string_view text) {
  if (TrimJSONSpace(text) == "null") return std::optional<Members>{};
  auto raw = json::ObjectMembersRaw(text);
  if (!raw) return base::Fail(std::move(raw).error());
  Members members;
  for (auto& [name, value] : *raw) members.insert_or_assign(std::move(name), CompactJSON(value));
  return std::optional<Members>(std::move(members));
}

std::string EncodeMembers(const Members& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += json::Encode(Json(name));
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

Result<std::optional<Members>> decodeJSONObject(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  if (!trimmed.starts_with('{')) return std::optional<Members>{};
  return DecodeMembers(trimmed);
}

Result<> mergeJSONObject(Members& base, const Members& overlay) {
  for (const auto& [name, value] : overlay) {
    auto it = base.find(name);
    std::optional<Members> base_object;
    if (it != base.end()) {
      auto decoded = decodeJSONObject(it->second);
      if (!decoded)
        return base::Fail(base::WrapF(std::move(decoded).error(),
                                      "parse original fingerprint field {}",
                                      json::Encode(Json(name))));
      base_object = std::move(*decoded);
    }
    auto overlay_object = decodeJSONObject(value);
    if (!overlay_object)
      return base::Fail(base::WrapF(std::move(overlay_object).error(),
                                    "parse normalized fingerprint field {}",
                                    json::Encode(Json(name))));
    if (base_object && *overlay_object) {
      LUMRIK_TRY(mergeJSONObject(*base_object, **overlay_object));
      base[name] = EncodeMembers(*base_object);
    } else {
      base[name] = value;
    }
  }
  return {};
}

}  // namespace lumrik::fingerprint

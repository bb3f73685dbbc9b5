#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/fingerprint/internal.hpp"

namespace lumrik::fingerprint {

namespace json = base::json;

namespace {

bool IsJSONNull(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1) == "null";
}

}  // namespace

Result<std::optional<Members>> DecodeMembers(std::string_view text) {
  // ObjectMembersRaw gives null no members; here it must stay apart from {}.
  if (IsJSONNull(text)) return std::optional<Members>{};
  auto raw = json::ObjectMembersRaw(text);
  if (!raw) return base::Fail(std::move(raw).error());
  Members members;
  for (auto& [name, value] : *raw) members.insert_or_assign(std::move(name), std::move(value));
  return std::optional<Members>(std::move(members));
}

std::string EncodeMembers(const Members& members) {
  // Raw nodes are written compacted, so forwarded values keep their spelling.
  Json object = Json::object();
  for (const auto& [name, value] : members) object[name] = json::Raw(value);
  return json::Encode(object);
}

Result<std::optional<Members>> DecodeJSONObject(std::string_view value) {
  std::string_view trimmed = base::text::TrimSpace(value);
  if (!trimmed.starts_with('{')) return std::optional<Members>{};
  return DecodeMembers(trimmed);
}

Result<> MergeJSONObject(Members& base, const Members& overlay) {
  for (const auto& [name, value] : overlay) {
    auto it = base.find(name);
    std::optional<Members> base_object;
    if (it != base.end()) {
      auto decoded = DecodeJSONObject(it->second);
      if (!decoded)
        return base::Fail(base::WrapF(std::move(decoded).error(),
                                      "parse original fingerprint field {}",
                                      base::text::Quote(name)));
      base_object = std::move(*decoded);
    }
    auto overlay_object = DecodeJSONObject(value);
    if (!overlay_object)
      return base::Fail(base::WrapF(std::move(overlay_object).error(),
                                    "parse normalized fingerprint field {}",
                                    base::text::Quote(name)));
    if (base_object && *overlay_object) {
      LUMRIK_TRY(MergeJSONObject(*base_object, **overlay_object));
      base[name] = EncodeMembers(*base_object);
    } else {
      base[name] = value;
    }
  }
  return {};
}

}  // namespace lumrik::fingerprint

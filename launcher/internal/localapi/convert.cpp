// The fingerprint's two forms: callers send and receive it as a JSON object, the cloud
// stores it as a string holding the document's text.
#include "launcher/internal/localapi/convert.hpp"

#include <map>

#include "base/text.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::localapi::detail {

namespace json = base::json;

const base::Error errProfileRequestInvalid = base::Error::Named("profile request invalid");
const base::Error errProfileFingerprintInvalid = base::Error::Named("profile fingerprint invalid");

namespace {

using Table = std::map<std::string, std::string>;  // member name -> raw value

bool IsNull(std::string_view raw) { return base::text::TrimSpace(raw) == "null"; }

// An object's members (the last of a repeated name wins); nullopt for JSON null.
base::Result<std::optional<Table>> decodeTable(std::string_view raw) {
  auto members = LUMRIK_TRY(json::ObjectMembersRaw(raw));
  if (IsNull(raw)) return std::optional<Table>();
  Table table;
  for (auto& [name, value] : members) table[name] = std::move(value);
  return std::optional<Table>(std::move(table));
}

// Compact, members in ascending order, "<", ">" and "&" escaped.
std::string encodeTable(const Table& table) {
  json::Json obj = json::Json::object();
  for (const auto& [name, value] : table) obj[name] = json::Raw(value);
  return json::Encode(obj);
}

base::Error wrapWith(const base::Error& identity, std::string text, const base::Error& cause) {
  // Both stay reachable: the named refusal for the caller's choice of answer, the cause
  // for the log.
  auto joined = base::Error::Join({identity, cause});
  return base::Error::WithCause(std::move(text), *joined);
}

}  // namespace

base::Result<Table> FingerprintObject(std::string_view raw, std::string_view name) {
  auto table = decodeTable(raw);
  if (!table) return base::Fail(base::WrapF(table.error(), "{} must be a JSON object", name));
  if (!*table) return base::Failf("{} must be a JSON object", name);
  return std::move(**table);
}

base::Result<std::string> CompactFingerprint(std::string_view raw) {
  auto v = json::Parse(raw, {.keep_number_literals = true});
  if (!v) return base::Fail(v.error());
  return json::Encode(json::Raw(std::string(raw)), {.escape_html = false});
}

base::Result<std::string> NormalizeFingerprint(std::string_view raw) {
  Table top = LUMRIK_TRY(FingerprintObject(raw, "fingerprint"));
  for (const char* part : {"pub_fp_items", "internal_fp_items"}) {
    auto it = top.find(part);
    if (it == top.end()) return base::Failf("profile fingerprint must contain {}", part);
    LUMRIK_TRY(FingerprintObject(it->second, part));
  }
  if (auto parsed = fingerprint::Parse(raw); !parsed) return base::Fail(parsed.error());
  std::string doc = LUMRIK_TRY(fingerprint::NormalizeArrays(raw));

  // The launcher fills the voices at each launch: they are neither sent nor shown.
  auto docTable = LUMRIK_TRY(decodeTable(doc));
  if (docTable) {
    auto internal = docTable->find("internal_fp_items");
    if (internal != docTable->end()) {
      auto internalTable = LUMRIK_TRY(decodeTable(internal->second));
      if (internalTable) {
        auto speech = internalTable->find("speech_synthesis");
        if (speech != internalTable->end()) {
          auto speechTable = LUMRIK_TRY(decodeTable(speech->second));
          if (speechTable && speechTable->erase("voices") > 0) {
            speech->second = encodeTable(*speechTable);
            internal->second = encodeTable(*internalTable);
            return encodeTable(*docTable);
          }
        }
      }
    }
  }
  auto compact = CompactFingerprint(doc);
  if (!compact) return base::Fail(base::Wrap(compact.error(), "compact fingerprint"));
  return compact;
}

base::Result<std::optional<std::string>> TransformProfileRequest(
    const std::optional<std::string>& body, bool create) {
  if (!body && !create) return body;
  const std::string text = body ? *body : "{}";
  auto decoded = decodeTable(text);
  if (!decoded)
    return base::Fail(
        wrapWith(errProfileRequestInvalid,
                 "profile request invalid: body must be a JSON object: " + decoded.error().Text(),
                 decoded.error()));
  if (!*decoded)
    return base::Fail(base::Error::WithCause("profile request invalid: body must be a JSON object",
                                             errProfileRequestInvalid));
  Table& table = **decoded;
  std::string document;
  if (auto it = table.find("fingerprint"); it != table.end()) {
    if (it->second == "null")
      return base::Fail(base::Error::WithCause(
          "profile fingerprint invalid: must contain pub_fp_items and internal_fp_items",
          errProfileFingerprintInvalid));
    auto normalized = NormalizeFingerprint(it->second);
    if (!normalized)
      return base::Fail(wrapWith(
          errProfileFingerprintInvalid,
          "profile fingerprint invalid: must contain pub_fp_items and internal_fp_items: " +
              normalized.error().Text(),
          normalized.error()));
    document = std::move(*normalized);
  } else if (!create) {
    return body;
  } else {
    document = LUMRIK_TRY(fingerprint::NewDefaultFingerprint());
  }
  table["fingerprint"] = json::Encode(json::Json(document));
  return std::optional<std::string>(encodeTable(table));
}

base::Result<std::string> NormalizeProfileData(std::string_view data) {
  auto decoded = decodeTable(data);
  if (!decoded)
    return base::Fail(base::Wrap(decoded.error(), "profile data must be a JSON object"));
  if (!*decoded) return base::Failf("profile data must be a JSON object");
  Table& table = **decoded;
  auto it = table.find("fingerprint");
  if (it == table.end()) return base::Failf("profile data is missing fingerprint");
  auto text = json::Parse(it->second);
  if (!text)
    return base::Fail(base::Wrap(text.error(), "profile fingerprint must be a JSON string"));
  if (!text->is_string())
    return base::Failf(
        "profile fingerprint must be a JSON string: json: cannot unmarshal {} into string",
        text->is_object() ? "object" : text->type_name());
  auto document = NormalizeFingerprint(text->get<std::string>());
  if (!document) return base::Fail(base::Wrap(document.error(), "invalid profile fingerprint"));
  it->second = std::move(*document);
  return encodeTable(table);
}

base::Result<std::string> NormalizeProfileListData(std::string_view data) {
  auto decoded = decodeTable(data);
  if (!decoded)
    return base::Fail(base::Wrap(decoded.error(), "profile list data must be a JSON object"));
  if (!*decoded) return base::Failf("profile list data must be a JSON object");
  Table& table = **decoded;
  auto it = table.find("list");
  if (it == table.end()) return base::Failf("profile list data is missing list");
  auto list = json::Parse(it->second, {.keep_number_literals = true});
  if (!list) return base::Fail(base::Wrap(list.error(), "profile list must be an array"));
  if (!list->is_array() && !list->is_null())
    return base::Failf("profile list must be an array: json: cannot unmarshal {} into array",
                       list->type_name());
  json::Json out = json::Json::array();
  if (list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto item = NormalizeProfileData(json::Encode((*list)[i]));
      if (!item) return base::Fail(base::WrapF(item.error(), "profile list item {}", i));
      out.push_back(json::Raw(std::move(*item)));
    }
  }
  it->second = json::Encode(out);
  return encodeTable(table);
}

base::Result<std::string> ReplaceEnvelopeData(std::string_view body, std::string_view data) {
  auto decoded = LUMRIK_TRY(decodeTable(body));
  if (!decoded) return base::Failf("response envelope must be a JSON object");
  (*decoded)["data"] = std::string(data);
  return encodeTable(*decoded);
}

}  // namespace lumrik::localapi::detail

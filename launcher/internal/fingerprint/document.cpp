#include <array>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/fingerprint/internal.hpp"
#include "launcher/internal/fingerprint/text.hpp"

namespace lumrik::fingerprint {

namespace {

// Parse needs to tell an absent or null section from an empty one.
struct ParseWrapper {
  std::optional<PublicItems> pub_fp_items;
  std::optional<InternalItems> internal_fp_items;
};

struct ArrayPart {
  std::string_view part;
  std::vector<std::string_view> arrays;
};

struct ArraySection {
  std::string_view section;
  std::vector<ArrayPart> parts;
};

const std::array<ArraySection, 2>& ArrayMembers() {
  static const std::array<ArraySection, 2> table = {{
      {"pub_fp_items", {{"web_rtc", {"local_ips", "local_ipv6s"}}, {"font", {"fonts"}}}},
      {"internal_fp_items",
       {{"port_scan", {"white_list"}},
        {"media_devices", {"video_inputs", "audio_inputs", "audio_outputs"}}}},
  }};
  return table;
}

}  // namespace
}  // namespace lumrik::fingerprint

template <>
struct lumrik::base::json::Record<lumrik::fingerprint::ParseWrapper> {
  using R = lumrik::fingerprint::ParseWrapper;
  static constexpr auto fields = std::tuple{Field("pub_fp_items", &R::pub_fp_items),
                                            Field("internal_fp_items", &R::internal_fp_items)};
};

namespace lumrik::fingerprint {

namespace json = base::json;

Result<Fingerprint> Parse(std::string_view document) {
  ParseWrapper wrapper;
  if (auto decoded = json::DecodeLenient(document, wrapper); !decoded)
    return base::Fail(base::Wrap(std::move(decoded).error(), "parse profile fingerprint wrapper"));
  if (!wrapper.pub_fp_items || !wrapper.internal_fp_items)
    return base::Failf("profile fingerprint must contain pub_fp_items and internal_fp_items");
  return Fingerprint{std::move(*wrapper.pub_fp_items), std::move(*wrapper.internal_fp_items)};
}

Result<> NormalizeFingerprintArrays(Members& top) {
  for (const ArraySection& table : ArrayMembers()) {
    const std::string section_name(table.section);
    auto it = top.find(section_name);
    std::optional<Members> section;
    if (it != top.end())
      if (auto decoded = DecodeMembers(it->second)) section = std::move(*decoded);
    if (!section) return base::Failf("fingerprint {} must be a JSON object", section_name);

    bool section_changed = false;
    for (const ArrayPart& part_table : table.parts) {
      const std::string part_name(part_table.part);
      auto part_it = section->find(part_name);
      if (part_it == section->end() || base::text::TrimSpace(part_it->second) == "null") continue;
      std::optional<Members> part;
      if (auto decoded = DecodeMembers(part_it->second)) part = std::move(*decoded);
      if (!part)
        return base::Failf("fingerprint {}.{} must be a JSON object", section_name, part_name);

      bool part_changed = false;
      for (std::string_view array : part_table.arrays) {
        std::string& value = (*part)[std::string(array)];
        if (value.empty() || value == "null") {
          value = "[]";
          part_changed = true;
        }
      }
      if (part_changed) {
        (*section)[part_name] = EncodeMembers(*part);
        section_changed = true;
      }
    }
    if (section_changed) top[section_name] = EncodeMembers(*section);
  }
  return {};
}

Result<std::string> NormalizeArrays(std::string_view document) {
  auto top = DecodeMembers(document);
  if (!top || !*top) return base::Failf("fingerprint must be a JSON object");
  LUMRIK_TRY(NormalizeFingerprintArrays(**top));
  return EncodeMembers(**top);
}

PublicItems NewPublicItems() {
  PublicItems items;
  items.language = {.mode = "real", .value = "zh-CN"};
  items.locale = {.mode = "based_on_language"};
  items.geo_location = {.mode = "real", .lat = 0, .lon = 0, .accuracy = 10};
  items.time_zone = {.mode = "real"};
  items.resolution = {.mode = "real", .screen_x = 1920, .screen_y = 1080, .device_scale_factor = 1};
  items.web_rtc = {.mode = "altered"};
  items.webgl_info = {.mode = "real"};
  items.webgpu = {.mode = "real"};
  items.navigator = {.do_not_track = "0"};
  items.font = {.mode = "real"};
  return items;
}

std::int64_t RandomInt24(Random& rng) {
  return static_cast<std::int64_t>(16777215 * rng.Float64());
}

InternalItems NewInternalItems(Random& rng) {
  InternalItems items;
  items.os = "Windows";
  items.restore_session = true;
  items.canvas = {.mode = "noise", .noise = RandomInt24(rng)};
  items.webgl = {.mode = "noise", .noise = RandomInt24(rng)};
  items.audio = {.mode = "real"};
  const double noise_x = 1 + (rng.Float64() - 0.5) * 0.000003;
  const double noise_y = 1 + (rng.Float64() - 0.5) * 0.000003;
  items.client_rects = {.enable = true, .noise_x = noise_x, .noise_y = noise_y};
  items.battery = {.level = static_cast<std::int64_t>(100 * rng.Float64()), .discharging_time = -1};
  items.media_devices = BuildMediaDevices(
      {.Enable = true, .AudioInputCount = 1, .AudioOutputCount = 1, .VideoInputCount = 1}, rng);
  return items;
}

Result<std::string> NewDefaultFingerprint(Random& rng) {
  // A rebuilt object: members in ascending key order.
  Json doc = Json::object();
  doc["internal_fp_items"] = json::ToJson(NewInternalItems(rng));
  doc["pub_fp_items"] = json::ToJson(NewPublicItems());
  return json::Encode(doc);
}

}  // namespace lumrik::fingerprint

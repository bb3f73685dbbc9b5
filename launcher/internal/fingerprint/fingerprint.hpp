// The fingerprint document: its records, defaults and normalisation, and the runtime
// configuration an environment browser receives, with the IP patch, the merge of
// changes, the locale and the speech voices.
//
// Operations that return a document work on its JSON members, so members outside the
// records below pass through; only Parse, which reads into the records, drops them.
// Objects that an operation rebuilds are written with their members in ascending key
// order, compact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/fingerprint/random.hpp"

namespace lumrik::fingerprint {

using base::Result;
using base::json::Json;

// ---- Public items ------------------------------------------------------------------

struct LangPart {
  std::string mode;  // left out when empty
  std::string value;
};

struct LocalePart {
  std::string mode;   // left out when empty
  std::string value;  // left out when empty
};

struct ClientHintsPart {
  std::string platform;
  std::string platform_version;
  std::string architecture;
  std::string bitness;
  std::string model;
  bool mobile = false;
  bool wow64 = false;
  std::string ua_full_version;
};

struct GeoPart {
  std::string mode;  // left out when empty
  double lat = 0;
  double lon = 0;
  double accuracy = 0;
};

struct TimePart {
  std::string mode;  // left out when empty
  std::string time_zone_name;
};

struct ResolutionPart {
  std::string mode;
  std::int64_t screen_x = 0;
  std::int64_t screen_y = 0;
  double device_scale_factor = 0;
};

struct WebRTCPart {
  std::string mode;
  std::string public_ip;
  std::string public_ipv6;
  std::vector<std::string> local_ips;
  std::vector<std::string> local_ipv6s;
};

struct WebGLPart {
  std::string mode;
  std::string vendor;
  std::string renderer;
};

struct WebGPUPart {
  std::string mode;
  std::string gpu_adapterinfo_vendor;
  std::string gpu_adapterinfo_architecture;
};

struct NavigatorPart {
  std::string do_not_track;
  std::int64_t hardware_concurrency = 0;
  double device_mem = 0;
};

struct FontPart {
  std::string mode;
  std::vector<std::string> fonts;
};

struct PublicItems {
  std::string system;
  std::string browser_version;
  LangPart language;
  LocalePart locale;
  std::string user_agent;
  std::optional<std::string> device_name;
  std::optional<ClientHintsPart> client_hints;
  GeoPart geo_location;
  TimePart time_zone;
  ResolutionPart resolution;
  WebRTCPart web_rtc;
  WebGLPart webgl_info;
  WebGPUPart webgpu;
  NavigatorPart navigator;
  FontPart font;
};

// ---- Internal items ----------------------------------------------------------------

struct ModeNoiseIntPart {
  std::string mode;
  std::int64_t noise = 0;
  std::optional<std::int64_t> interval;
};

struct InternalWebGLPart {
  std::string mode;
  std::int64_t noise = 0;
  Json vendor;  // any JSON value
  Json renderer;
  std::optional<std::int64_t> interval;
};

struct AudioPart {
  std::string mode;
  double noise = 0;
};

struct ClientRectsPart {
  bool enable = false;
  double noise_x = 0;
  double noise_y = 0;
};

struct BatteryPart {
  bool masking = false;
  bool charging = false;
  std::int64_t level = 0;
  double charging_time = 0;
  double discharging_time = 0;
};

struct PortScanPart {
  bool defend = false;
  std::vector<std::string> white_list;
};

struct SpeechSynthesisVoice {
  std::string name;
  std::string lang;
  bool is_default = false;  // JSON "default"
  bool localService = false;
  std::string voiceURI;
  friend bool operator==(const SpeechSynthesisVoice&, const SpeechSynthesisVoice&) = default;
};

struct SpeechSynthesisPart {
  bool enable = false;
  std::vector<SpeechSynthesisVoice> voices;  // left out when empty
};

struct MediaDeviceItem {
  std::string device_id;
  std::string label;
  std::string group_id;
  friend bool operator==(const MediaDeviceItem&, const MediaDeviceItem&) = default;
};

struct MediaDevicesPart {
  bool enable = false;
  std::vector<MediaDeviceItem> video_inputs;
  std::vector<MediaDeviceItem> audio_inputs;
  std::vector<MediaDeviceItem> audio_outputs;
};

struct InternalItems {
  std::string user_id;
  std::string remarks;
  std::string startup_param;
  std::string os;
  bool restore_session = false;
  ModeNoiseIntPart canvas;
  InternalWebGLPart webgl;
  AudioPart audio;
  ClientRectsPart client_rects;
  BatteryPart battery;
  PortScanPart port_scan;
  SpeechSynthesisPart speech_synthesis;
  MediaDevicesPart media_devices;
};

// The two sections of a parsed document.
struct Fingerprint {
  PublicItems pub_fp_items;
  InternalItems internal_fp_items;
};

// ---- Document and defaults -----------------------------------------------------------

// Both sections decoded into the records (names matched as record fields are, members
// outside the records ignored, a wrong type refused).
Result<Fingerprint> Parse(std::string_view document);

// Missing or null array members of the known parts become [].
Result<std::string> NormalizeArrays(std::string_view document);

// The default document; every call draws new random values.
Result<std::string> NewDefaultFingerprint(Random& rng = Random::Process());
PublicItems NewPublicItems();
InternalItems NewInternalItems(Random& rng = Random::Process());

inline constexpr int kMaxAudioInputDevices = 4;
inline constexpr int kMaxAudioOutputDevices = 4;
inline constexpr int kMaxVideoInputDevices = 3;

struct MediaDevicesSettings {
  bool Enable = false;
  int AudioInputCount = 0;
  int AudioOutputCount = 0;
  int VideoInputCount = 0;
};

extern const std::array<MediaDeviceItem, 11> VideoInputDeviceTemplates;
extern const std::array<MediaDeviceItem, 14> AudioInputDeviceTemplates;
extern const std::array<MediaDeviceItem, 12> AudioOutputDeviceTemplates;

// A random device set: each list holds distinct templates; the audio lists lead with a
// "default" and a "communications" entry for the first chosen device.
MediaDevicesPart BuildMediaDevices(const MediaDevicesSettings& settings,
                                   Random& rng = Random::Process());

// ---- Runtime configuration -------------------------------------------------------------

// "invalid fingerprint configuration": every failure of BuildRuntimeConfig is one.
extern const base::Error ErrInvalidConfiguration;
// "environment IP metadata unavailable": the IP patch's failures that come from the metadata.
extern const base::Error ErrEnvironmentIPUnavailable;

struct EnvironmentInfo {
  std::string Name;
  std::string IP;
  std::string Platform;
};

struct GeoCoordinates {
  double Latitude = 0;
  double Longitude = 0;
};

// What an exit-IP lookup found; any text may be empty.
struct IPMetadata {
  std::string IP;
  std::string PublicIPv6;
  std::string CountryCode;
  std::string Language;
  std::string TimeZone;
  std::optional<GeoCoordinates> Coordinates;
};

// Which public items follow the exit IP ("based_on_ip").
struct IPPolicy {
  bool WebRTC = false;
  bool GeoLocation = false;
  bool TimeZone = false;
  bool Language = false;
  bool Any() const { return WebRTC || GeoLocation || TimeZone || Language; }
  friend bool operator==(const IPPolicy&, const IPPolicy&) = default;
};

// The checked document with normalised arrays and env_info (name, ip, platform).
Result<std::string> BuildRuntimeConfig(std::string_view document, const EnvironmentInfo& info);

Result<IPPolicy> Policy(std::string_view document);
bool IsBasedOnIPMode(std::string_view mode);
IPPolicy IPPolicyFromPublic(const PublicItems& items);

// Fills the "based_on_ip" items from the metadata; without any returns the input as it is.
Result<std::string> PatchForEnvironmentIP(std::string_view document, const IPMetadata& meta);

// The language tag for the metadata: language and country joined when the language has
// no region of its own.
std::string LocaleFromIPMetadata(const IPMetadata& meta);

// The most likely language subtag ("en", "de") of a country or autonomous area given by
// its region code (two or three letters or three digits, any case), from the CLDR
// likely-subtags data; empty for groups of regions, unknown and private-use codes. The
// IP lookups use it to fill IPMetadata's language when a service gives only the country.
std::string IPLanguageFromCountry(std::string_view code);

// Overlays the second document onto the first, objects recursively; nothing is removed.
Result<std::string> MergeKnownFields(std::string_view base, std::string_view overlay);

// The 22 built-in voices, the best match for the locale marked default and local.
std::vector<SpeechSynthesisVoice> SpeechSynthesisVoicesForLocale(std::string_view locale);
// Exact match first, then the first voice of the same primary language; -1 for none.
int SpeechSynthesisVoiceIndex(std::span<const SpeechSynthesisVoice> voices,
                              std::string_view locale);
// Trimmed, "_" turned into "-", lower case.
std::string NormalizeLocale(std::string_view locale);
// The normalised locale up to its first "-".
std::string PrimaryLocalePart(std::string_view locale);

}  // namespace lumrik::fingerprint

// ---- Record layouts -------------------------------------------------------------------

namespace lumrik::base::json {

#define LUMRIK_FP_RECORD(T, ...)                            \
  template <>                                               \
  struct Record<::lumrik::fingerprint::T> {                 \
    using R = ::lumrik::fingerprint::T;                     \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

LUMRIK_FP_RECORD(LangPart, Field("mode", &R::mode, kOmitEmpty), Field("value", &R::value));
LUMRIK_FP_RECORD(LocalePart, Field("mode", &R::mode, kOmitEmpty),
                 Field("value", &R::value, kOmitEmpty));
LUMRIK_FP_RECORD(ClientHintsPart, Field("platform", &R::platform),
                 Field("platform_version", &R::platform_version),
                 Field("architecture", &R::architecture), Field("bitness", &R::bitness),
                 Field("model", &R::model), Field("mobile", &R::mobile), Field("wow64", &R::wow64),
                 Field("ua_full_version", &R::ua_full_version));
LUMRIK_FP_RECORD(GeoPart, Field("mode", &R::mode, kOmitEmpty), Field("lat", &R::lat),
                 Field("lon", &R::lon), Field("accuracy", &R::accuracy));
LUMRIK_FP_RECORD(TimePart, Field("mode", &R::mode, kOmitEmpty),
                 Field("time_zone_name", &R::time_zone_name));
LUMRIK_FP_RECORD(ResolutionPart, Field("mode", &R::mode), Field("screen_x", &R::screen_x),
                 Field("screen_y", &R::screen_y),
                 Field("device_scale_factor", &R::device_scale_factor));
LUMRIK_FP_RECORD(WebRTCPart, Field("mode", &R::mode), Field("public_ip", &R::public_ip),
                 Field("public_ipv6", &R::public_ipv6), Field("local_ips", &R::local_ips),
                 Field("local_ipv6s", &R::local_ipv6s));
LUMRIK_FP_RECORD(WebGLPart, Field("mode", &R::mode), Field("vendor", &R::vendor),
                 Field("renderer", &R::renderer));
LUMRIK_FP_RECORD(WebGPUPart, Field("mode", &R::mode),
                 Field("gpu_adapterinfo_vendor", &R::gpu_adapterinfo_vendor),
                 Field("gpu_adapterinfo_architecture", &R::gpu_adapterinfo_architecture));
LUMRIK_FP_RECORD(NavigatorPart, Field("do_not_track", &R::do_not_track),
                 Field("hardware_concurrency", &R::hardware_concurrency),
                 Field("device_mem", &R::device_mem));
LUMRIK_FP_RECORD(FontPart, Field("mode", &R::mode), Field("fonts", &R::fonts));
LUMRIK_FP_RECORD(PublicItems, Field("system", &R::system),
                 Field("browser_version", &R::browser_version), Field("language", &R::language),
                 Field("locale", &R::locale), Field("user_agent", &R::user_agent),
                 Field("device_name", &R::device_name, kOmitEmpty),
                 Field("client_hints", &R::client_hints, kOmitEmpty),
                 Field("geo_location", &R::geo_location), Field("time_zone", &R::time_zone),
                 Field("resolution", &R::resolution), Field("web_rtc", &R::web_rtc),
                 Field("webgl_info", &R::webgl_info), Field("webgpu", &R::webgpu),
                 Field("navigator", &R::navigator), Field("font", &R::font));

LUMRIK_FP_RECORD(ModeNoiseIntPart, Field("mode", &R::mode), Field("noise", &R::noise),
                 Field("interval", &R::interval, kOmitEmpty));
LUMRIK_FP_RECORD(InternalWebGLPart, Field("mode", &R::mode), Field("noise", &R::noise),
                 Field("vendor", &R::vendor), Field("renderer", &R::renderer),
                 Field("interval", &R::interval, kOmitEmpty));
LUMRIK_FP_RECORD(AudioPart, Field("mode", &R::mode), Field("noise", &R::noise));
LUMRIK_FP_RECORD(ClientRectsPart, Field("enable", &R::enable), Field("noise_x", &R::noise_x),
                 Field("noise_y", &R::noise_y));
LUMRIK_FP_RECORD(BatteryPart, Field("masking", &R::masking), Field("charging", &R::charging),
                 Field("level", &R::level), Field("charging_time", &R::charging_time),
                 Field("discharging_time", &R::discharging_time));
LUMRIK_FP_RECORD(PortScanPart, Field("defend", &R::defend), Field("white_list", &R::white_list));
LUMRIK_FP_RECORD(SpeechSynthesisVoice, Field("name", &R::name), Field("lang", &R::lang),
                 Field("default", &R::is_default), Field("localService", &R::localService),
                 Field("voiceURI", &R::voiceURI));
LUMRIK_FP_RECORD(SpeechSynthesisPart, Field("enable", &R::enable),
                 Field("voices", &R::voices, kOmitEmpty));
LUMRIK_FP_RECORD(MediaDeviceItem, Field("device_id", &R::device_id), Field("label", &R::label),
                 Field("group_id", &R::group_id));
LUMRIK_FP_RECORD(MediaDevicesPart, Field("enable", &R::enable),
                 Field("video_inputs", &R::video_inputs), Field("audio_inputs", &R::audio_inputs),
                 Field("audio_outputs", &R::audio_outputs));
LUMRIK_FP_RECORD(InternalItems, Field("user_id", &R::user_id), Field("remarks", &R::remarks),
                 Field("startup_param", &R::startup_param), Field("os", &R::os),
                 Field("restore_session", &R::restore_session), Field("canvas", &R::canvas),
                 Field("webgl", &R::webgl), Field("audio", &R::audio),
                 Field("client_rects", &R::client_rects), Field("battery", &R::battery),
                 Field("port_scan", &R::port_scan), Field("speech_synthesis", &R::speech_synthesis),
                 Field("media_devices", &R::media_devices));

#undef LUMRIK_FP_RECORD

}  // namespace lumrik::base::json

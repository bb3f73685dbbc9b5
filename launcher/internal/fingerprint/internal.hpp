// Steps shared between the package's files; not part of its interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/fingerprint/random.hpp"

namespace lumrik::fingerprint {

inline constexpr std::string_view kDefaultDevicePrefix = "Default - ";
inline constexpr std::string_view kCommunicationsDevicePrefix = "Communications - ";

// 16777215 times a uniform draw, truncated: 0 .. 16777214.
std::int64_t RandomInt24(Random& rng);

int ClampMediaDeviceCount(int count, int minimum, int maximum);
// Up to count distinct templates in random order.
std::vector<MediaDeviceItem> RandomMediaDeviceItems(std::span<const MediaDeviceItem> templates,
                                                    int count, Random& rng);
// The "default" and "communications" entries for the first device, then the devices.
std::vector<MediaDeviceItem> BuildAudioMediaDeviceItems(std::vector<MediaDeviceItem> chosen,
                                                        std::string_view default_prefix,
                                                        std::string_view communications_prefix);

// The members of a JSON object, each value as its source text. Keys are kept sorted,
// which is the order rebuilt objects are written in.
using Members = std::map<std::string, std::string>;

// A JSON object's members; nullopt for null. Invalid JSON and other values fail; the last
// of duplicate names wins.
Result<std::optional<Members>> DecodeMembers(std::string_view text);
// The object text, compact, keys in ascending order.
std::string EncodeMembers(const Members& members);

// A value that, trimmed, begins with "{" decoded as members; anything else is no object.
Result<std::optional<Members>> DecodeJSONObject(std::string_view value);
// Overlays overlay onto base, objects recursively.
Result<> MergeJSONObject(Members& base, const Members& overlay);

// The array step of NormalizeArrays over the top-level members.
Result<> NormalizeFingerprintArrays(Members& top);

}  // namespace lumrik::fingerprint

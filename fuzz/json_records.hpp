// One record with a member of every supported kind, shared by the two JSON decoders'
// targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace lumrik::fuzz {

// Sample holds this both directly, as update, and as elements of an optional list, so one field
// table serves nested objects and arrays of objects.
struct Inner {
  bool enabled = true;
  int interval = 60;
  std::string url = "https://updates.example/latest.json";
};

// The targets compare encodings and never the structs themselves, so a member added here is
// checked only once it also has a Field entry in the Record specialization below.
struct Sample {
  std::string channel = "stable";
  bool center = false;
  std::int64_t index = -1;
  // Holds 0 to 255, so a number such as 256 is valid JSON but does not fit.
  std::uint8_t level = 3;
  // Reaches 18446744073709551615, twice the range of the signed index and beyond what a double
  // holds exactly.
  std::uint64_t serial = 0;
  double ratio = 0.5;
  float scale = 1;
  // Starts non-empty: the lenient target decodes over a filled record, where appending instead of
  // replacing would double the list and change the encoding.
  std::vector<std::string> args{"--first"};
  // Empty: decoding merges into a map, so a default entry would survive a round trip.
  std::map<std::string, int> table;
  std::optional<int> limit;
  // Unset and an empty list are distinct states.
  std::optional<std::vector<Inner>> items;
  Inner update;
  base::json::RawJson extra;
  base::json::Json any;
};

}  // namespace lumrik::fuzz

template <>
struct lumrik::base::json::Record<lumrik::fuzz::Inner> {
  using T = lumrik::fuzz::Inner;
  static constexpr const char* name = "Inner";
  static constexpr auto fields = std::tuple{Field("enabled", &T::enabled),
                                            Field("interval", &T::interval), Field("url", &T::url)};
};

template <>
struct lumrik::base::json::Record<lumrik::fuzz::Sample> {
  using T = lumrik::fuzz::Sample;
  // Each entry ties a JSON name to a member pointer, whose type carries the member's kind.
  static constexpr auto fields = std::tuple{Field("channel", &T::channel),
                                            Field("center", &T::center),
                                            Field("index", &T::index),
                                            Field("level", &T::level),
                                            Field("serial", &T::serial),
                                            Field("ratio", &T::ratio),
                                            Field("scale", &T::scale),
                                            Field("args", &T::args),
                                            Field("table", &T::table),
                                            Field("limit", &T::limit, kOmitEmpty),
                                            Field("items", &T::items),
                                            Field("update", &T::update),
                                            Field("extra", &T::extra, kOmitEmpty),
                                            Field("any", &T::any)};
};

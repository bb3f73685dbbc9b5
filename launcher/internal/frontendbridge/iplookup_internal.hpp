// The pieces of the IP lookups that their tests reach one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "launcher/internal/frontendbridge/iplookup.hpp"

namespace lumrik::frontendbridge {

// The members of the ipdata address record that the lookups read; the Olmero lookup
// fills the same record.
struct IPDataLanguage {
  std::string name;
  std::string native;
  // When an answer brings no language, this is derived from the country code: "US" gives "en" in
  // the Olmero lookup, "at" gives "de" in a merge.
  std::string code;
};
struct IPDataTimeZone {
  std::string name;
};
struct IPDataRecord {
  std::string ip;
  std::string country_name;
  std::string country_code;
  std::string city;
  // Optional because 0 is a real coordinate, so it cannot stand for a missing one.
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::vector<IPDataLanguage> languages;
  std::optional<IPDataTimeZone> time_zone;
};

struct IPDataLookupResult {
  IPDataRecord Data;
  std::optional<fingerprint::GeoCoordinates> Coordinates;  // both coordinates or none
};

// The ipdata service answered with a status other than 200.
struct IPDataServiceError {
  int Status = 0;
  std::string Message;
};

base::Result<IPDataLookupResult> LookupSelfIPData(const base::Context& ctx, std::string_view key,
                                                  const IPHTTPClient& client,
                                                  const IPLookupEndpoints& endpoints);
// The answer must carry the queried address, compared as an address and not as text: a query for
// "2001:db8::1" accepts " 2001:0DB8:0:0::1 " and returns the short spelling. Any other address is
// an error, so its data cannot reach the merge.
base::Result<IPDataLookupResult> LookupIPOlmero(const base::Context& ctx, std::string_view query,
                                                const IPHTTPClient& client,
                                                const IPLookupEndpoints& endpoints);
// The primary may use half of the client's Timeout: with 4000 ms, a hanging ipdata leaves about
// 2000 ms for Olmero. If the primary gave a valid address but has gaps, a failing secondary does
// not fail the lookup; the gaps stay.
base::Result<IPDataLookupResult> LookupSelfIPDataWithFallback(const base::Context& ctx,
                                                              std::string_view key,
                                                              const IPHTTPClient& client,
                                                              const IPLookupEndpoints& endpoints);

std::vector<std::string> IPDataMissingFields(const IPDataLookupResult& result);
// A blank string counts as a gap, and the primary's own values win even where the two differ. The
// language comes from the merged country code when neither side has one.
IPDataLookupResult MergeIPDataLookupResults(const IPDataLookupResult& primary,
                                            const IPDataLookupResult& secondary);
fingerprint::IPMetadata ProxyIPMetadataFromIPData(const IPDataLookupResult& result);
ProxyCheckIPDetails ProxyCheckIPDetailsFromIPData(const IPDataLookupResult& result);

// "state" describes the time_zone member and "nameState" the name inside it; unless time_zone is
// an object, nameState is "unavailable". "nameJSON" is ready to log: the name as JSON, or a quoted
// placeholder such as <missing>.
struct IPDataRawTimeZoneState {
  std::string state;
  std::string nameState;
  std::string nameJSON;
  friend bool operator==(const IPDataRawTimeZoneState&, const IPDataRawTimeZoneState&) = default;
};
IPDataRawTimeZoneState IPDataRawTimeZone(std::string_view body, std::string_view key);
// The key redacted, cut to 128 characters and written as a JSON string.
std::string IPDataDiagnosticString(std::string_view value, std::string_view key);
// A duration as the log writes it: "1.234567s", "850ms", "1m2.5s".
std::string FormatLogDuration(std::chrono::microseconds d);

}  // namespace lumrik::frontendbridge

namespace lumrik::base::json {
// These specializations must be visible before code that uses Record for the types, since
// specializing a template after its implicit instantiation is ill-formed.
template <>
struct Record<frontendbridge::IPDataLanguage> {
  using T = frontendbridge::IPDataLanguage;
  static constexpr auto fields =
      std::tuple{Field("name", &T::name), Field("native", &T::native), Field("code", &T::code)};
};
template <>
struct Record<frontendbridge::IPDataTimeZone> {
  using T = frontendbridge::IPDataTimeZone;
  static constexpr auto fields = std::tuple{Field("name", &T::name)};
};
template <>
struct Record<frontendbridge::IPDataRecord> {
  using T = frontendbridge::IPDataRecord;
  // IPDataLookupResult::Coordinates has no field here, so decoding a record does not set it.
  static constexpr auto fields = std::tuple{Field("ip", &T::ip),
                                            Field("country_name", &T::country_name),
                                            Field("country_code", &T::country_code),
                                            Field("city", &T::city),
                                            Field("latitude", &T::latitude, kOmitEmpty),
                                            Field("longitude", &T::longitude, kOmitEmpty),
                                            Field("languages", &T::languages),
                                            Field("time_zone", &T::time_zone, kOmitEmpty)};
};
}  // namespace lumrik::base::json

/*
 * Runs the IP lookups against scripted HTTP services on the loopback address and checks three
 * things: the result, the requests the services saw and the lines the logger wrote. A test takes
 * the base script, changes the part it needs, hands it over with SetScript and then calls the
 * lookup, so the script must be set before the call. Request journals and captured log lines grow
 * for the whole life of a fixture, which is why table tests compare counts with those of the
 * previous case. The last two tests repeat the lookup through a Portvane channel and through the
 * system proxy, and read the proxy's journal to see which way the requests went.
 */
#include "launcher/internal/frontendbridge/iplookup.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "launcher/internal/frontendbridge/iplookup_internal.hpp"
#include "launcher/internal/portvane/gateway_fixture_test.hpp"
#include "launcher/internal/useragent/useragent.hpp"
#include "testing/iplookup/iplookup_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lies in a block reserved for documentation, so it belongs to no real host. The base script
// reports it as the exit address, and Olmero answers are matched against it.
constexpr const char* kExit = "203.0.113.7";
// The base script is built with this key, so a lookup with another one, such as "wrong", gets HTTP
// 401 from the ipdata service.
constexpr const char* kKey = "k3y-0123456789";

// Builds a new object on every call, so a test may change its copy without affecting the next
// case.
json BaseScript() { return standin::BerlinExitScript(kExit, kKey); }

// The full answer of the base script. Comparison uses exact equality of the doubles, so the
// coordinates must come through without rounding.
const ProxyCheckIPDetails kBerlinDetails{kExit, "Germany",       "Berlin",
                                         "de",  "Europe/Berlin", ProxyCheckLocation{52.52, 13.4}};

// Keeps the logger's lines for the test's span.
class LogCapture : public base::LogOutput {
 public:
  // The settings are read before the output is replaced; the other way round, Restore would not
  // bring back the earlier state.
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    c->saved_ = base::CurrentLoggerSettings();
    base::SetLogOutput(c);
    return c;
  }
  ~LogCapture() override = default;
  // Has to be called explicitly, as the destructor restores nothing.
  void Restore() { base::RestoreLoggerSettings(saved_); }
  // The line is copied because a string_view does not own its text. The lock lets other threads
  // log while a test reads.
  base::Result<> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // Returns copies of all matching lines since Install, not just those of the current case, so
  // callers compare sizes or take the last one.
  std::vector<std::string> Lines(std::string_view containing) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(containing) != std::string::npos) out.push_back(l);
    return out;
  }
  // Joins the lines for searches that must find nothing anywhere in the log, such as the one for
  // the key.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LoggerSettings saved_;
};

class IPLookupTest : public ::testing::Test {
 protected:
  IPLookupTest() : services(BaseScript()), log(LogCapture::Install()) {}
  // Runs before the members are destroyed, so the earlier logger settings are back in place while
  // the services shut down.
  ~IPLookupTest() override { log->Restore(); }

  IPLookupEndpoints Endpoints() const {
    return {services.IPDataURL(), services.OlmeroURL(), services.IPv6URL()};
  }
  // Straight to the stand-ins: no proxy at all.
  static IPHTTPClient Direct(std::chrono::milliseconds timeout = 5s) {
    IPHTTPClient c;
    c.Timeout = timeout;
    // Set but empty, which differs from unset: without a value the client would ask ChooseProxy,
    // and the proxy settings of the machine could redirect the test.
    c.Proxy = "";
    return c;
  }

  standin::IPLookupStandIn services;
  std::shared_ptr<LogCapture> log;
};

// The combined lookup: which services are asked, with what, and what the caller gets.
TEST_F(IPLookupTest, FallbackTable) {
  struct Case {
    const char* name;
    json script;  // merged over the base script
    std::string key;
    std::size_t ipdataRequests;
    std::string olmeroMethod;  // "" when the secondary is not asked
    // No value means that the lookup must fail with exactly the text in "error".
    std::optional<ProxyCheckIPDetails> details;
    std::string error;         // the details lookup's error otherwise
    std::string fallbackLine;  // "" when no fallback line is written
  };
  // The expected result when a gap stays open: the lookup still succeeds, with an empty city.
  ProxyCheckIPDetails withoutCity = kBerlinDetails;
  withoutCity.City = "";
  // The failure is in the body's code, not in the HTTP status, so it tests that the lookup reads
  // the body before it accepts the answer.
  const json olmeroFails = {{"body_json", {{"code", 500}, {"data", nullptr}}}};
  // Its address differs from kExit, so "Elsewhere" must not fill the missing city.
  const json otherAddress = {
      {"body_json", {{"code", 200}, {"data", {{"ip", "198.51.100.1"}, {"city", "Elsewhere"}}}}}};
  // The method shows what the primary yielded: POST asks about the address it gave, GET asks for
  // the caller's own because there was none. With the address "nope", country and city are not
  // listed as missing since "Wrong" fills them, yet the expected result is plain Berlin: a primary
  // without a valid address is dropped, not merged. The blank key causes no ipdata request, counts
  // as a primary error and leaves all seven fields missing.
  const Case cases[] = {
      {"complete primary", {}, kKey, 1, "", kBerlinDetails, "", ""},
      {"primary without city",
       {{"ipdata_omit", {"city"}}},
       kKey,
       1,
       "POST",
       kBerlinDetails,
       "",
       "primary_error=false missing_fields=city succeeded=true"},
      {"primary address invalid",
       {{"ipdata",
         {{"body_json", {{"ip", "nope"}, {"country_name", "Wrong"}, {"city", "Wrong"}}}}}},
       kKey,
       1,
       "GET",
       kBerlinDetails,
       "",
       "primary_error=false missing_fields=ip,country_code,language,time_zone,coordinates "
       "succeeded=true"},
      {"empty key asks only the secondary",
       {},
       "  ",
       0,
       "GET",
       kBerlinDetails,
       "",
       "primary_error=true "
       "missing_fields=ip,country_code,country,city,language,time_zone,coordinates "
       "succeeded=true"},
      {"primary refuses, secondary answers", {}, "wrong", 1, "GET", kBerlinDetails, "", ""},
      {"both refuse",
       {{"olmero", olmeroFails}},
       "wrong",
       1,
       "GET",
       std::nullopt,
       "IP metadata service returned an error",
       "succeeded=false"},
      {"gaps kept when the secondary fails",
       {{"ipdata_omit", {"city"}}, {"olmero", olmeroFails}},
       kKey,
       1,
       "POST",
       withoutCity,
       "",
       "missing_fields=city succeeded=false"},
      {"secondary for another address is refused",
       {{"ipdata_omit", {"city"}}, {"olmero", otherAddress}},
       kKey,
       1,
       "POST",
       withoutCity,
       "",
       "succeeded=false"},
  };
  const IPDataSDKClient sdk(Endpoints());
  // The services and the log keep their entries across cases, so these hold the totals reached so
  // far and each case checks the difference.
  std::size_t ipdataSeen = 0, olmeroSeen = 0, fallbackSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = BaseScript();
    // A case written as {} holds JSON null, and merging null would replace the whole script with
    // null, hence the test for an object. Inside a patch, null removes a member: olmeroFails
    // therefore serves code 500 with no "data" at all.
    if (c.script.is_object()) script.merge_patch(c.script);
    services.SetScript(script);
    auto got = sdk.LookupSelfDetails(base::Context::Background(), c.key, Direct());
    if (c.details) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.details);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
    auto ipdata = services.Requests("ipdata");
    auto olmero = services.Requests("olmero");
    EXPECT_EQ(ipdata.size() - ipdataSeen, c.ipdataRequests);
    if (c.olmeroMethod.empty()) {
      EXPECT_EQ(olmero.size(), olmeroSeen);
    } else {
      // Must be an ASSERT, because back() on an empty list is undefined.
      ASSERT_EQ(olmero.size(), olmeroSeen + 1);
      EXPECT_EQ(olmero.back()["method"], c.olmeroMethod);
      // The POST body names the address found by the primary; a GET has no body.
      EXPECT_EQ(olmero.back()["body"], c.olmeroMethod == "POST" ? R"({"ip":"203.0.113.7"})" : "");
      EXPECT_EQ(olmero.back()["headers"]["accept"], "application/json");
    }
    // The trailing space ends the match right after the host, so the line must name the provider
    // without a port.
    auto fallback = log->Lines("IP metadata fallback provider=127.0.0.1 ");
    // No line is expected when both columns are empty. The "primary refuses" case has an empty
    // fallbackLine but the method GET: one new line must appear, and since find("") matches at 0,
    // its text is left open.
    if (c.fallbackLine.empty() && c.olmeroMethod.empty()) {
      EXPECT_EQ(fallback.size(), fallbackSeen);
    } else {
      ASSERT_EQ(fallback.size(), fallbackSeen + 1);
      EXPECT_NE(fallback.back().find(c.fallbackLine), std::string::npos) << fallback.back();
    }
    // Updated after the checks, so that the next case starts from the totals of this one.
    ipdataSeen = ipdata.size();
    olmeroSeen = olmero.size();
    fallbackSeen = fallback.size();
  }
  // Covers every ipdata request of the table, the refused ones included.
  for (const auto& r : services.Requests("ipdata")) {
    EXPECT_EQ(r["headers"]["user-agent"], useragent::Launcher());
    EXPECT_EQ(r["headers"]["accept"], "application/json");
  }
}

// The environment's form and the error kinds: a refusal names the services; a route that
// gives no answer at all is not the service's fault.
TEST_F(IPLookupTest, ErrorsOfBothForms) {
  json script = BaseScript();
  script["olmero"] = {{"body_json", {{"code", 500}, {"data", nullptr}}}};
  services.SetScript(script);
  const IPDataSDKClient sdk(Endpoints());
  auto meta = sdk.LookupSelf(base::Context::Background(), "wrong", Direct());
  ASSERT_FALSE(meta);
  // The environment's form lists both providers' errors, separated by a newline. The proxy check's
  // form gives just the marker's text for the same double refusal, as the "both refuse" case
  // shows.
  EXPECT_EQ(meta.error().Text(),
            "IP metadata providers failed: ipdata: You have not provided a valid API Key. (HTTP "
            "401)\nIP.OLMERO returned code 500 or no data: IP metadata service returned an error");
  // Is finds the marker although it is wrapped in a longer text; callers should test the kind this
  // way and not by comparing strings.
  EXPECT_TRUE(meta.error().Is(proxyCheckMetadataServiceError));

  // Nothing listens behind these: the connection error comes back, not the marker.
  const IPDataSDKClient dead(IPLookupEndpoints{
      "http://127.0.0.1:1/", "http://127.0.0.1:1/api/query", "http://127.0.0.1:1/"});
  // The key is the accepted one, so a failure here can come from the connection alone. In this
  // case the proxy check's form also returns the joined provider errors.
  auto details = dead.LookupSelfDetails(base::Context::Background(), kKey, Direct());
  ASSERT_FALSE(details);
  // The check stops at the prefix because the rest is the text of the connection error.
  EXPECT_TRUE(details.error().Text().starts_with("IP metadata providers failed: "));
  EXPECT_FALSE(details.error().Is(proxyCheckMetadataServiceError));

  // The services still run the script with the failing Olmero, so the base script has to be set
  // again.
  services.SetScript(BaseScript());
  auto ok = sdk.LookupSelf(base::Context::Background(), kKey, Direct());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->IP, kExit);
  EXPECT_EQ(ok->CountryCode, "DE");
  EXPECT_EQ(ok->Language, "de");
  EXPECT_EQ(ok->TimeZone, "Europe/Berlin");
  // LookupSelf does not fill the IPv6 address; that is the job of the separate ipify client.
  EXPECT_EQ(ok->PublicIPv6, "");
  ASSERT_TRUE(ok->Coordinates);
  EXPECT_EQ(ok->Coordinates->Latitude, 52.52);
}

TEST_F(IPLookupTest, OlmeroAnswers) {
  struct Case {
    const char* name;
    std::string query;
    json answer;
    std::string ip;  // the result's address, or
    std::string error;
  };
  // The country code has blanks and lower case on purpose: " us " must come out as "US" and yield
  // the language "en". A null location must leave the coordinates unset, not at 0, 0.
  auto data = [](const char* ip) {
    return json{
        {"body_json",
         {{"code", 200}, {"data", {{"ip", ip}, {"countryCode", " us "}, {"location", nullptr}}}}}};
  };
  // With an empty query there is nothing to match, but the answer must still hold a valid address.
  // Code 500 is refused even though its data carries the right address. The error for broken JSON
  // does not end in the marker's text, unlike the other refusals.
  const Case cases[] = {
      {"another address", kExit, data("198.51.100.1"), "",
       "IP.OLMERO returned an invalid or mismatched IP: IP metadata service returned an error"},
      {"IPv6 in another spelling", "2001:db8::1", data(" 2001:0DB8:0:0::1 "), "2001:db8::1", ""},
      {"not an address", "", data("nowhere"), "",
       "IP.OLMERO returned an invalid or mismatched IP: IP metadata service returned an error"},
      {"code 500",
       kExit,
       {{"body_json", {{"code", 500}, {"data", {{"ip", kExit}}}}}},
       "",
       "IP.OLMERO returned code 500 or no data: IP metadata service returned an error"},
      {"HTTP 503",
       kExit,
       {{"status", 503}, {"body", "{}"}},
       "",
       "IP.OLMERO returned HTTP 503: IP metadata service returned an error"},
      {"not JSON",
       kExit,
       {{"body", "{"}},
       "",
       "failed to parse JSON from IP.OLMERO: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = BaseScript();
    // Assignment replaces the whole entry and keeps nulls, whereas merge_patch would drop the null
    // location.
    script["olmero"] = c.answer;
    services.SetScript(script);
    auto got = LookupIPOlmero(base::Context::Background(), c.query, Direct(), Endpoints());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Data.ip, c.ip);
      EXPECT_EQ(got->Data.country_code, "US");
      ASSERT_EQ(got->Data.languages.size(), 1u);
      EXPECT_EQ(got->Data.languages[0].code, "en");
      EXPECT_FALSE(got->Coordinates);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Every body is read up to 4 MiB and not one byte further, the IPv6 echo's too.
TEST_F(IPLookupTest, BodyCaps) {
  const json record = {{"ip", kExit}, {"country_code", "DE"}};
  struct Case {
    const char* service;
    json answer;
    std::string error;  // "" when it is read
  };
  // The sizes come in pairs around the limit: 4194304 bytes must be read and 4194305 must fail,
  // which pins the boundary to the byte. The services word the error differently: ipdata reports
  // it as a parse failure, Olmero adds the marker's text, and ipify does neither.
  const Case cases[] = {
      {"ipdata", {{"body_json", record}, {"pad_to", kIpLookupMaxResponseBytes}}, ""},
      {"ipdata",
       {{"body_json", record}, {"pad_to", kIpLookupMaxResponseBytes + 1}},
       "failed to parse JSON: IP metadata response exceeds limit"},
      {"olmero",
       {{"body_json", {{"code", 200}, {"data", {{"ip", kExit}}}}},
        {"pad_to", kIpLookupMaxResponseBytes}},
       ""},
      {"olmero",
       {{"body_json", {{"code", 200}, {"data", {{"ip", kExit}}}}},
        {"pad_to", kIpLookupMaxResponseBytes + 1}},
       "IP.OLMERO response exceeds limit: IP metadata service returned an error"},
      {"ipify",
       {{"body_json", {{"ip", "2001:db8::7"}}}, {"pad_to", kIpLookupMaxResponseBytes}},
       ""},
      {"ipify",
       {{"body_json", {{"ip", "2001:db8::7"}}}, {"pad_to", kIpLookupMaxResponseBytes + 1}},
       "ipify response exceeds limit"},
  };
  for (const auto& c : cases) {
    // On a const JSON object, operator[] needs the key to exist, so a new case must set "pad_to".
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.answer["pad_to"].get<int>()));
    json script = BaseScript();
    script[c.service] = c.answer;
    services.SetScript(script);
    // The lookups return different types, so the branches keep the one thing they share, the
    // error.
    std::optional<base::Error> err;
    const std::string service = c.service;
    if (service == "ipdata") {
      auto r = LookupSelfIPData(base::Context::Background(), kKey, Direct(), Endpoints());
      if (!r) err = r.error();
    } else if (service == "olmero") {
      auto r = LookupIPOlmero(base::Context::Background(), kExit, Direct(), Endpoints());
      if (!r) err = r.error();
    } else {
      auto r =
          IpifyIPv6Client(services.IPv6URL()).LookupSelfIPv6(base::Context::Background(), Direct());
      if (!r) err = r.error();
    }
    EXPECT_EQ(err ? err->Text() : "", c.error);
  }
}

TEST_F(IPLookupTest, IPv6Echo) {
  struct Case {
    json answer;
    std::string result;  // or
    std::string error;
  };
  const Case cases[] = {
      {{{"body_json", {{"ip", " 2001:DB8::7 "}}}}, "2001:DB8::7", ""},
      {{{"body_json", {{"ip", "198.51.100.1"}}}}, "", "ipify returned non-IPv6 address"},
      {{{"body_json", {{"ip", "::ffff:198.51.100.1"}}}}, "", "ipify returned non-IPv6 address"},
      {{{"status", 502}, {"body", "{}"}}, "", "ipify returned HTTP 502"},
  };
  const IpifyIPv6Client ipify(services.IPv6URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    json script = BaseScript();
    script["ipify"] = c.answer;
    services.SetScript(script);
    auto got = ipify.LookupSelfIPv6(base::Context::Background(), Direct());
    // Puts success and failure into one string, so that a mismatch prints the address or error
    // that came back.
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(),
              c.error.empty() ? c.result : "error: " + c.error);
  }
  auto r = services.Requests("ipify");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0]["query"], "format=json");
  EXPECT_EQ(r[0]["headers"]["user-agent"], useragent::Launcher());
}

// The primary gets half the budget: a primary that hangs leaves the secondary time to
// answer within the same budget.
TEST_F(IPLookupTest, PrimaryGetsHalfTheBudget) {
  json script = BaseScript();
  // The delay of 20000 ms is far beyond the 4000 ms budget below. The primary is cut off after
  // about 2000 ms, and Olmero answers in what is left; if the primary could use the full budget,
  // nothing would remain.
  script["ipdata"] = {{"delay_ms", 20000}, {"body_json", {{"ip", kExit}}}};
  services.SetScript(script);
  const IPDataSDKClient sdk(Endpoints());
  auto got = sdk.LookupSelfDetails(base::Context::Background(), kKey, Direct(4000ms));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kBerlinDetails);
  // GET, because the primary gave no address to ask about.
  EXPECT_EQ(services.Requests("olmero").at(0)["method"], "GET");

  // A cancelled caller ends the lookup before any request.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto none = sdk.LookupSelf(ctx, kKey, Direct());
  ASSERT_FALSE(none);
  // The cancellation comes back bare, without the "IP metadata providers failed" prefix, so it is
  // not mistaken for a failure of the services.
  EXPECT_EQ(none.error().Text(), "context canceled");
}

// The diagnostic line never holds the key, and cuts long names.
TEST_F(IPLookupTest, DiagnosticLineRedactsAndCuts) {
  json script = BaseScript();
  // Puts the key inside a value that the service returns, so redaction has to work on answer data
  // and not just on the request.
  script["records"][kExit]["time_zone"] = std::string("Zone/") + kKey;
  services.SetScript(script);
  ASSERT_TRUE(IPDataSDKClient(Endpoints()).LookupSelf(base::Context::Background(), kKey, Direct()));
  auto lines = log->Lines("IPData time zone diagnostic ");
  // One lookup writes exactly one diagnostic line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status=200 "), std::string::npos);
  EXPECT_NE(lines[0].find(" time_zone_state=object time_zone_name_state=string "
                          "time_zone_name_json=\"Zone/[REDACTED]\" sdk_decode_ok=true "
                          "parsed_time_zone=\"Zone/[REDACTED]\""),
            std::string::npos)
      << lines[0];
  // Searches everything logged, so the key must not leak through another line either.
  EXPECT_EQ(log->All().find(kKey), std::string::npos);

  const std::string long_name(200, 'x');
  // The limit counts the characters of the value: 128 of the 200 remain, and the three dots are
  // added on top, inside the quotes.
  EXPECT_EQ(IPDataDiagnosticString(long_name, ""), "\"" + std::string(128, 'x') + "...\"");
  EXPECT_EQ(IPDataDiagnosticString("a<b>&c", ""), R"("a\u003cb\u003e\u0026c")");
}

TEST(IPLookupDiagnostics, RawTimeZoneTable) {
  struct Case {
    const char* body;
    IPDataRawTimeZoneState want;
  };
  // A body that is not an object is "invalid_response", a missing member differs from a null one,
  // and an empty name differs from a blank one. A null name is logged as a bare null, while a
  // missing one gets a quoted placeholder, so a service that really sends such text is the one
  // case that looks alike.
  const Case cases[] = {
      {"[]", {"invalid_response", "unavailable", R"("\u003cunavailable\u003e")"}},
      {"null", {"invalid_response", "unavailable", R"("\u003cunavailable\u003e")"}},
      {"{}", {"missing", "unavailable", R"("\u003cunavailable\u003e")"}},
      {R"({"time_zone":null})", {"null", "unavailable", R"("\u003cunavailable\u003e")"}},
      {R"({"time_zone":"UTC"})", {"invalid_type", "unavailable", R"("\u003cunavailable\u003e")"}},
      {R"({"time_zone":{}})", {"object", "missing", R"("\u003cmissing\u003e")"}},
      {R"({"time_zone":{"name":null}})", {"object", "null", "null"}},
      {R"({"time_zone":{"name":7}})", {"object", "invalid_type", R"("\u003cinvalid_type\u003e")"}},
      {R"({"time_zone":{"name":""}})", {"object", "empty", R"("")"}},
      {R"({"time_zone":{"name":"  "}})", {"object", "blank", R"("  ")"}},
      {R"({"time_zone":{"name":"Europe/Berlin"}})", {"object", "string", R"("Europe/Berlin")"}},
  };
  // No name or placeholder in the table contains "k", so redacting this key leaves the expected
  // texts whole.
  for (const auto& c : cases) EXPECT_EQ(IPDataRawTimeZone(c.body, "k"), c.want) << c.body;

  // The unit follows the size and trailing zeros are dropped: 850000 µs is below a second and
  // gives "850ms", while 62500000 µs is 62.5 s, split into one minute and 2.5 s. Zero is written
  // in seconds.
  for (auto [us, text] : {std::pair{0, "0s"},
                          {850000, "850ms"},
                          {1500, "1.5ms"},
                          {12, "12µs"},
                          {1234567, "1.234567s"},
                          {62500000, "1m2.5s"}})
    EXPECT_EQ(FormatLogDuration(std::chrono::microseconds(us)), text);
}

TEST(IPLookupMerge, FillsOnlyGaps) {
  IPDataLookupResult primary;
  primary.Data.ip = kExit;
  primary.Data.country_code = "at";
  // Blank but not empty, and must still be treated as a gap.
  primary.Data.city = " ";
  IPDataLookupResult secondary;
  secondary.Data.ip = kExit;
  secondary.Data.country_name = "Austria";
  secondary.Data.country_code = "DE";
  secondary.Data.city = "Wien";
  secondary.Data.time_zone = IPDataTimeZone{"Europe/Vienna"};
  secondary.Coordinates = fingerprint::GeoCoordinates{48.2, 16.37};
  auto m = MergeIPDataLookupResults(primary, secondary);
  EXPECT_EQ(m.Data.country_code, "at") << "the primary's own values stay";
  EXPECT_EQ(m.Data.country_name, "Austria");
  EXPECT_EQ(m.Data.city, "Wien");
  // Neither input has a language, so the merge has to add one.
  ASSERT_EQ(m.Data.languages.size(), 1u);
  EXPECT_EQ(m.Data.languages[0].code, "de") << "from the merged country code";
  // Every gap is closed after the merge, the derived language included.
  EXPECT_TRUE(IPDataMissingFields(m).empty());
}

// ---- through real routes ------------------------------------------------------------------

class IPLookupRouteTest : public portvane::testkit::GatewayTest {
 protected:
  // Unlike IPLookupTest, this fixture does not capture the log; it judges by the results and the
  // journals.
  IPLookupRouteTest() : services(BaseScript()) {}
  IPLookupEndpoints Endpoints() const {
    return {services.IPDataURL(), services.OlmeroURL(), services.IPv6URL()};
  }
  // Lists where the proxy was asked to connect, in journal order. An entry without a target gives
  // an empty string, so it still shows up in a comparison.
  std::vector<std::string> Targets(const portvane::testkit::Helper& h) const {
    std::vector<std::string> out;
    for (const auto& j : h.Journal()) out.push_back(j.value("target", ""));
    return out;
  }
  standin::IPLookupStandIn services;
};

// A Portvane channel leads to an upstream proxy; every lookup request goes that way.
TEST_F(IPLookupRouteTest, ThroughAPortvaneChannel) {
  json script = BaseScript();
  script["ipdata_omit"] = {"city"};  // so that the secondary goes the same way
  services.SetScript(script);
  portvane::testkit::Helper upstream({"http"}, root_ / "upstream.jsonl");
  portvane::Service& gateway = StartService();
  auto channel = gateway.CreateChannel(
      Deadline(10s),
      {.ChannelID = "lookup", .Protocol = "http", .Address = "127.0.0.1", .Port = upstream.port()});
  // The channel is dereferenced below, so the test has to stop here if it could not be created.
  ASSERT_TRUE(channel) << channel.error().Text();

  // The client's limit of 10 s is shorter than the 20 s deadline of the context, so the lookup's
  // own budget ends first.
  const IPHTTPClient client = EnvironmentIPHTTPClient(10s, *channel);
  auto meta = IPDataSDKClient(Endpoints()).LookupSelf(Deadline(20s), kKey, client);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->IP, kExit);
  EXPECT_EQ(meta->TimeZone, "Europe/Berlin");
  auto ipv6 = IpifyIPv6Client(services.IPv6URL()).LookupSelfIPv6(Deadline(20s), client);
  ASSERT_TRUE(ipv6) << ipv6.error().Text();
  EXPECT_EQ(*ipv6, "2001:db8::7");

  auto requests = services.Requests();
  // One request each for ipdata, Olmero and ipify: the missing city makes the second one
  // necessary.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["user-agent"], useragent::Launcher());
  // Comparing the whole list proves both the order and that the upstream proxy was asked for
  // nothing else.
  EXPECT_EQ(Targets(upstream),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(services.IPDataPort()),
                                      "127.0.0.1:" + std::to_string(services.OlmeroPort()),
                                      "127.0.0.1:" + std::to_string(services.IPv6Port())}));
}

// Without a channel the current user's proxy settings choose the route.
TEST_F(IPLookupRouteTest, ThroughTheSystemProxy) {
  // Has to start first, because its port goes into the proxy setting.
  portvane::testkit::Helper socks({"socks5"}, root_ / "socks.jsonl");
  SystemProxy("socks=127.0.0.1:" + std::to_string(socks.port()));
  // Without a channel the client has no fixed proxy and looks one up for the address of each
  // request.
  const IPHTTPClient client = EnvironmentIPHTTPClient(10s, std::nullopt);
  auto meta = IPDataSDKClient(Endpoints()).LookupSelf(Deadline(20s), kKey, client);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->IP, kExit);
  // The base script's primary is complete, so Olmero is not asked and the proxy sees a single
  // target.
  EXPECT_EQ(Targets(socks),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(services.IPDataPort())});
}

}  // namespace
}  // namespace lumrik::frontendbridge

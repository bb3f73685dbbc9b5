/*
 * Checks how a cookie JSON document is validated, normalised, filtered by expiry and refused, by
 * comparing exact output or error text for small inputs. Tables of cases pass through a few
 * helpers: one patches a valid cookie, one joins cookies into an array, one runs the normaliser
 * and folds success and failure into a single string, and one cuts a field out of that string.
 * Because of this folding, a table row can expect either a value or a refusal in the same column.
 * Later tests cover the identity set and the record reader, the latter by comparing it with whole
 * documents of the same cookies. The tests share only constants and stateless helpers, and every
 * call gets an explicit time, so results do not depend on the clock or on test order.
 */
#include "launcher/internal/cookiedoc/cookiedoc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumrik::cookiedoc {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z, well inside every range the rules care about.
const Clock::time_point kNow = Clock::time_point(1767225600s);

// A valid host-only session cookie with members replaced or, for an empty raw text, removed.
std::string record(const std::map<std::string, std::string>& overrides = {}) {
  // A vector rather than a map keeps the written order fixed, which matters because an added
  // member must come after the ones it may compete with. The values are raw JSON, so strings carry
  // their own quotes and a case can put in a wrong type such as 7 or null.
  std::vector<std::pair<std::string, std::string>> members = {
      {"domain", R"("shop.test")"}, {"name", R"("sid")"},  {"path", R"("/")"}, {"value", R"("v")"},
      {"hostOnly", "true"},         {"httpOnly", "false"}, {"secure", "true"}, {"session", "true"},
      {"sameSite", R"("lax")"},     {"storeId", R"("0")"},
  };
  // The map hands over overrides sorted by name, so members new to the record are appended in that
  // order and not in the order the case lists them.
  for (const auto& [name, raw] : overrides) {
    // Names are compared as raw text. A name spelled with a JSON escape therefore does not match
    // its plain form and is appended as a second member, which the escape tests rely on.
    bool replaced = false;
    for (auto& m : members)
      if (m.first == name) m.second = raw, replaced = true;
    if (!replaced) members.emplace_back(name, raw);
  }
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    // Removal happens here and not in the override loop, so an empty raw text for a name that was
    // never in the record is harmless too.
    if (raw.empty()) continue;
    // A size above 1 means something follows the opening brace. Testing the loop position instead
    // would put a comma first when the first member has been left out.
    if (out.size() > 1) out += ',';
    out += "\"" + name + "\":" + raw;
  }
  return out + "}";
}

// Joins the texts without checking them, so a case can mix valid and refused records. A record's
// position here is the index that the error texts name.
std::string doc(const std::vector<std::string>& records) {
  std::string out = "[";
  for (const auto& r : records) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}

// The normalised document, or "ERR " and the error text.
std::string readOrError(std::string_view input, Clock::time_point now = kNow) {
  auto r = NormalizeForRead(input, now);
  // A normalised document begins with a bracket, so the ERR prefix cannot be mistaken for a
  // successful result.
  return r ? *r : "ERR " + r.error().Text();
}

// Runs one record and returns the normalised member, or the error text.
std::string member(const std::map<std::string, std::string>& overrides, const std::string& name) {
  // Goes through the whole normaliser with a one-record document, so every index in an error text
  // is 0. A record dropped for its expiry leaves an empty array, which ends up as <absent> below.
  std::string out = readOrError(doc({record(overrides)}));
  if (out.starts_with("ERR ")) return out;
  // The quotes and the colon are part of the search text, so a string value that merely equals the
  // member name does not match.
  auto key = "\"" + name + "\":";
  auto at = out.find(key);
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  // Stops at the next quote without decoding escapes, so a value containing an escaped quote would
  // be cut short. Cases with such values compare the whole document instead.
  if (out[at] == '"') return out.substr(at + 1, out.find('"', at + 1) - at - 1);
  // Numbers and booleans end at a comma or a closing brace. A nested object would be cut at its
  // first comma, which is why the partition key test does its own slicing.
  return out.substr(at, out.find_first_of(",}", at) - at);
}

TEST(CookieDocument, DocumentLevelRefusalsAndEmptyArrays) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Records count from 0, so a trailing comma after one valid record is reported as a broken
  // cookie 1. The stray 0xff byte is inserted just after the opening bracket, outside any record,
  // and is blamed on the document as a whole.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {" \n[ \t ]\r\n", "[]"},
      {"", "ERR invalid_cookie_json: document must be a JSON array"},
      {"{}", "ERR invalid_cookie_json: document must be a JSON array"},
      {"[] x", "ERR invalid_cookie_json: document contains trailing data"},
      {"[][]", "ERR invalid_cookie_json: document contains trailing data"},
      {"[", "ERR invalid_cookie_json: document must end with a JSON array delimiter"},
      {"[}", "ERR invalid_cookie_json: document must end with a JSON array delimiter"},
      {doc({record()}).insert(1, "\xff"), "ERR invalid_cookie_json: document is not valid UTF-8"},
      {"[" + record() + ",]", "ERR invalid_cookie_json: cookie 1: entry is not valid JSON"},
      {"[" + record() + " " + record() + "]",
       "ERR invalid_cookie_json: cookie 1: entry is not valid JSON"},
      {"[{\"domain\":\"a\x01\"}]", "ERR invalid_cookie_json: cookie 0: entry is not valid JSON"},
      {"[1]", "ERR invalid_cookie_json: cookie 0: entry must be a JSON object"},
      {"[" + std::string(20000, '[') + std::string(20000, ']') + "]",
       "ERR invalid_cookie_json: cookie 0: entry is not valid JSON"},  // nesting is bounded
      {"[null]", "ERR invalid_cookie_json: cookie 0: entry must be a JSON object"},
      {doc({record({{"domain", ""}})}),
       "ERR invalid_cookie_json: cookie 0 field domain: is required"},
      {doc({record(), record({{"name", "7"}})}),
       "ERR invalid_cookie_json: cookie 1 field name: must be a string"},
      {doc({record({{"secure", R"("yes")"}})}),
       "ERR invalid_cookie_json: cookie 0 field secure: must be a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(readOrError(c.input), c.want) << c.input;
}

TEST(CookieDocument, SizeLimitCountsInputAndNormalisedOutput) {
  // Exactly the limit passes the size test (and then fails on content); one more byte does not.
  std::string atLimit = "[" + std::string(MaximumJSONSize - 2, ' ') + "]";
  // With only spaces between the brackets, a text of exactly MaximumJSONSize bytes is still an
  // empty array, so it is accepted and shrinks to two bytes.
  EXPECT_EQ(readOrError(atLimit), "[]");
  // Whitespace after the array is legal, as the document-level cases show, so the size alone
  // causes this refusal.
  auto over = NormalizeForRead(atLimit + " ", kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(ErrorKindOf(over.error()), KindCookieFileTooLarge);
  EXPECT_EQ(over.error().Text(), "cookie_file_too_large: document exceeds the maximum size");

  // Escaping "<" six-fold pushes the normalised form over the limit although the input fits,
  // and the expired record still counts.
  std::vector<std::string> records;
  std::string value(3000, '<');
  for (int i = 0; i < 1000; ++i)
    records.push_back(record({{"name", "\"n" + std::to_string(i) + "\""},
                              {"value", "\"" + value + "\""},
                              {"session", "false"},
                              {"expirationDate", "1"}}));
  std::string input = doc(records);
  // Guards the premise of the next check: were the input itself too large, the refusal would come
  // from the input limit and say nothing about the output.
  ASSERT_LE(input.size(), MaximumJSONSize);
  EXPECT_EQ(readOrError(input),
            "ERR cookie_file_too_large: normalized document exceeds the maximum size");
}

TEST(CookieDocument, DomainRule) {
  struct Case {
    std::string domain;  // JSON text
    std::string hostOnly;
    std::string want;  // normalised domain or the error text
  };
  const std::string refused = "ERR invalid_cookie_json: cookie 0 field domain: is invalid";
  // A leading dot must go with hostOnly false and a bare host with hostOnly true; the row that
  // breaks this is blamed on hostOnly, not on domain. Hosts come out in lower case and Punycode,
  // and IPv6 in its shortest form: in 2001:db8:0:0:1:0:0:1 both zero runs have length two and the
  // first is collapsed. A final dot survives on a name but is refused on an IPv4 address. The
  // label of 64 letters is one over the DNS limit of 63.
  const std::vector<Case> cases = {
      {R"("Shop.TEST")", "true", "shop.test"},
      {R"(".Shop.TEST")", "false", ".shop.test"},
      {R"("shop.test.")", "true", "shop.test."},
      {R"(".shop.co.uk")", "false", ".shop.co.uk"},
      {R"("localhost")", "true", "localhost"},
      {R"("under_score.test")", "true", "under_score.test"},
      {R"("bücher.example")", "true", "xn--bcher-kva.example"},
      {R"("B\u00dcCHER.example")", "true", "xn--bcher-kva.example"},
      {R"("faß.de")", "true", "xn--fa-hia.de"},  // nontransitional: ß stays
      {R"("[0:0:0:0:0:0:0:1]")", "true", "[::1]"},
      {R"("[2001:DB8:0:0:1:0:0:1]")", "true", "[2001:db8::1:0:0:1]"},
      {R"("1.2.3.4")", "true", "1.2.3.4"},
      {R"("shop.test")", "false",
       "ERR invalid_cookie_json: cookie 0 field hostOnly: does not match domain"},
      {R"(".com")", "false", refused},
      {R"(".co.uk")", "false", refused},
      // A wildcard rule and its exception.
      {R"(".b.ck")", "false", refused},
      {R"(".www.ck")", "false", ".www.ck"},
      {R"(".Blogspot.com.")", "false", refused},
      {R"(".localhost")", "false", refused},
      {R"(".")", "false", refused},
      {R"("..shop.test")", "false", refused},
      {R"("")", "true", refused},
      {R"("shop test")", "true", refused},
      {R"("shop\u00a0test")", "true", refused},
      {R"("[::ffff:1.2.3.4]")", "true", refused},
      {R"(".[::1]")", "false", refused},
      {R"("::1")", "true", refused},
      {R"("[::1")", "true", refused},
      {R"(".1.2.3.4")", "false", refused},
      {R"("1.2.3")", "true", refused},
      {R"("01.2.3.4")", "true", refused},
      {R"("1.2.3.4.")", "true", refused},
      {R"("shop.test:80")", "true", refused},
      {R"("a/b.test")", "true", refused},
      {R"("a%41.test")", "true", refused},
      {R"("a..b")", "true", refused},
      {"\"" + std::string(64, 'a') + ".test\"", "true", refused},
      {R"("-bücher.example")", "true", refused},
      {R"("a‍b.example")", "true", refused},  // a joiner outside its context
  };
  // The input spelling is streamed because many rows expect the same refusal text, which alone
  // would not tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(member({{"domain", c.domain}, {"hostOnly", c.hostOnly}}, "domain"), c.want)
        << c.domain;
}

TEST(CookieDocument, PathRule) {
  const std::string refused =
      "ERR invalid_cookie_json: cookie 0 field path: must be an absolute Cookie path";
  // The left column is pasted between JSON quotes, so its backslashes are JSON escapes: a doubled
  // one arrives as a single backslash, which is then read as a slash. Percent-encoded dots act as
  // dots, while other escapes, even broken ones, are kept. The limit of 1024 bytes applies to the
  // result: 342 "<" characters become %3C each, giving 1 + 3 * 342 = 1027 bytes, although the
  // input has only 343. An inner space is escaped, but a trailing one is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"},
      {"/a/%2E%2e/b", "/b"},
      {"/a/.%2e/b", "/b"},
      {R"(\\a\\b)", "/a/b"},
      {"/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/%2", "/a/%2"},
      {"/a b", "/a%20b"},
      {"/é", "/%C3%A9"},
      {"/%41", "/%41"},
      {"/%zz", "/%zz"},
      {"/q?x#y[]{}|`\\\"<>", "/q%3Fx%23y%5B%5D%7B%7D%7C%60%22%3C%3E"},
      {"a/b", refused},
      {"", refused},
      {"/a ", refused},
      {"/a\\t", refused},
      {"/a;b", refused},
      {"/\\u007f", refused},
      {"/" + std::string(1023, 'a'), "/" + std::string(1023, 'a')},
      {"/" + std::string(1024, 'a'), refused},
      {"/" + std::string(342, '<'), refused},  // over the limit only once escaped
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(member({{"path", "\"" + path + "\""}}, "path"), want) << path;
}

TEST(CookieDocument, NameValueAndPrefixRules) {
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string want;  // "ok" or the error text
  };
  const std::string prefix =
      "ERR invalid_cookie_json: cookie 0 field name: Cookie prefix requirements are not satisfied";
  // Name and value share one limit: 2048 + 2048 bytes pass and one more fails. Prefixes are
  // matched without regard to case. A cookie with no name is refused when its value begins with
  // __Host- or __Secure-, but not with __Http-. The base record is secure, host-only and has path
  // "/", so a plain __Host- name passes; the Http prefixes also need httpOnly, which the base
  // leaves false. A null counts as false for httpOnly and as empty for storeId, but url is refused
  // by its mere presence.
  const std::vector<Case> cases = {
      {{{"name", "\"" + std::string(2048, 'n') + "\""},
        {"value", "\"" + std::string(2048, 'v') + "\""}},
       "ok"},
      {{{"name", "\"" + std::string(2048, 'n') + "\""},
        {"value", "\"" + std::string(2049, 'v') + "\""}},
       "ERR invalid_cookie_json: cookie 0 field value: name and value exceed Chromium's size "
       "limit"},
      {{{"name", R"("")"}, {"value", R"("")"}},
       "ERR invalid_cookie_json: cookie 0 field name: name and value cannot both be empty"},
      {{{"name", R"("a=b")"}},
       "ERR invalid_cookie_json: cookie 0 field name: contains a character Chromium does not "
       "allow"},
      {{{"value", R"("a=b")"}}, "ok"},
      {{{"value", R"("a;b")"}},
       "ERR invalid_cookie_json: cookie 0 field value: contains a character Chromium does not "
       "allow"},
      {{{"name", R"(" sid")"}},
       "ERR invalid_cookie_json: cookie 0 field name: has leading or trailing whitespace"},
      {{{"value", R"("v\t")"}},
       "ERR invalid_cookie_json: cookie 0 field value: has leading or trailing whitespace"},
      {{{"value", R"("\u00e9\u0080")"}}, "ok"},
      {{{"name", R"("")"}, {"value", R"("__Host-x")"}},
       "ERR invalid_cookie_json: cookie 0 field value: contains a hidden Cookie prefix"},
      {{{"name", R"("")"}, {"value", R"("__SECURE-x")"}},
       "ERR invalid_cookie_json: cookie 0 field value: contains a hidden Cookie prefix"},
      {{{"name", R"("")"}, {"value", R"("__Http-x")"}}, "ok"},
      {{{"name", R"("__SECURE-x")"}, {"secure", "false"}}, prefix},
      {{{"name", R"("__Secure-x")"}}, "ok"},
      {{{"name", R"("__Host-x")"}, {"path", R"("/a")"}}, prefix},
      {{{"name", R"("__Host-x")"}, {"domain", R"(".shop.test")"}, {"hostOnly", "false"}}, prefix},
      {{{"name", R"("__Host-x")"}}, "ok"},
      {{{"name", R"("__Host-Http-x")"}}, prefix},
      {{{"name", R"("__host-http-x")"}, {"httpOnly", "true"}}, "ok"},
      {{{"name", R"("__Http-x")"},
        {"domain", R"(".shop.test")"},
        {"hostOnly", "false"},
        {"httpOnly", "true"}},
       "ok"},
      {{{"name", R"("__Http-x")"}}, prefix},
      {{{"sameSite", R"("Lax")"}}, "ERR invalid_cookie_json: cookie 0 field sameSite: is invalid"},
      {{{"storeId", R"("")"}},
       "ERR invalid_cookie_json: cookie 0 field storeId: must not be empty"},
      {{{"storeId", "null"}}, "ERR invalid_cookie_json: cookie 0 field storeId: must not be empty"},
      {{{"url", "null"}},
       "ERR invalid_cookie_json: cookie 0 field url: is not part of chrome.cookies.Cookie"},
      {{{"httpOnly", "null"}}, "ok"},
      {{{"extra", "[1,{\"x\":2}]"}}, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = readOrError(doc({record(c.overrides)}));
    // An accepted document is reduced to ok, since these rows ask only whether a record is let in
    // and not how it is written.
    EXPECT_EQ(got.starts_with("ERR") ? got : "ok", c.want) << record(c.overrides);
  }
}

TEST(CookieDocument, ExpirationRule) {
  struct Case {
    std::string session;
    std::string expiration;  // JSON text, empty for absent
    std::string want;        // the written expirationDate or the error text
  };
  const std::string range =
      "ERR invalid_cookie_json: cookie 0 field expirationDate: is outside Chromium's supported "
      "range";
  const std::string finite =
      "ERR invalid_cookie_json: cookie 0 field expirationDate: must be a finite number";
  // The number is written back with the text it came in, so 1.8E9 keeps its capital E. The upper
  // bound is inclusive: ...254 passes and ...255 does not. 1e400 is valid JSON but overflows a
  // double, so it counts as not finite and not as out of range. A null is a wrong value here,
  // unlike an absent member, which has its own error for persistent cookies.
  const std::vector<Case> cases = {
      {"false", "1.8E9", "1.8E9"},
      {"false", "9211727563254", "9211727563254"},
      {"false", "9211727563255", range},
      {"false", "-9235016510455", range},
      {"false", "1e400", finite},
      {"false", R"("1800000000")", finite},
      {"false", "null", finite},
      {"false", "",
       "ERR invalid_cookie_json: cookie 0 field expirationDate: is required for persistent "
       "Cookies"},
      {"true", "1800000000",
       "ERR invalid_cookie_json: cookie 0 field expirationDate: must be omitted for session "
       "Cookies"},
      {"true", "", "<absent>"},
  };
  // The accepted dates lie after kNow. An earlier one would drop the record, and member() would
  // then report <absent> without showing anything about the range.
  for (const auto& c : cases)
    EXPECT_EQ(member({{"session", c.session}, {"expirationDate", c.expiration}}, "expirationDate"),
              c.want)
        << c.expiration;
}

TEST(CookieDocument, PartitionKeyAndTopLevelSite) {
  const std::string site =
      "ERR invalid_cookie_json: cookie 0 field partitionKey.topLevelSite: is invalid";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", R"({"hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"HTTPS://Shop.Example.CO.UK:8443/a/b","hasCrossSiteAncestor":true})",
       R"({"topLevelSite":"https://example.co.uk","hasCrossSiteAncestor":true})"},
      {R"({"topLevelSite":"https://co.uk"})",
       R"({"topLevelSite":"https://co.uk","hasCrossSiteAncestor":false})"},
      // Wildcard and exception rules, a rule below a name that is none, more labels than
      // the suffix search looks at, and suffixes asked about again for other hosts.
      {R"({"topLevelSite":"https://a.b.ck"})",
       R"({"topLevelSite":"https://a.b.ck","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://b.ck"})",
       R"({"topLevelSite":"https://b.ck","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://x.www.ck"})",
       R"({"topLevelSite":"https://www.ck","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://a.City.kawasaki.jp"})",
       R"({"topLevelSite":"https://city.kawasaki.jp","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://x.y.kawasaki.jp"})",
       R"({"topLevelSite":"https://x.y.kawasaki.jp","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://a.forgot.his.name"})",
       R"({"topLevelSite":"https://a.forgot.his.name","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://x.his.name"})",
       R"({"topLevelSite":"https://his.name","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://a.b.c.d.e.f.g.h.i.j.k.l.m.s3.amazonaws.com"})",
       R"({"topLevelSite":"https://m.s3.amazonaws.com","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://X.Y.Blogspot.com."})",
       R"({"topLevelSite":"https://y.blogspot.com","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"https://blogspot.com"})",
       R"({"topLevelSite":"https://blogspot.com","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"http://[0:0::1]:8080"})",
       R"({"topLevelSite":"http://[::1]","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"http://10.0.0.1"})",
       R"({"topLevelSite":"http://10.0.0.1","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"file:///C:/x/y"})",
       R"({"topLevelSite":"file://","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":"ftp://example.com"})", site},
      {R"({"topLevelSite":"https://example.com/?q"})", site},
      {R"({"topLevelSite":"https://example.com#f"})", site},
      {R"({"topLevelSite":"https://example.com:"})", site},
      {R"({"topLevelSite":"https://example.com:65536"})", site},
      {R"({"topLevelSite":"https://user@example.com"})", site},
      {R"({"topLevelSite":"https:example.com"})", site},
      {R"({"topLevelSite":"file://host:/"})", site},
      {R"({"topLevelSite":"https://"})", site},
      // Its registrable domain "44.4" is no host a site may name.
      {R"({"topLevelSite":"https://shop.44.4"})", site},
      {R"({"topLevelSite":"https://shop.4a.4"})",
       R"({"topLevelSite":"https://4a.4","hasCrossSiteAncestor":false})"},
      {R"({"topLevelSite":""})", site},
      {R"({"topLevelSite":7})",
       "ERR invalid_cookie_json: cookie 0 field partitionKey.topLevelSite: must be a string"},
      {R"({"hasCrossSiteAncestor":"no"})",
       "ERR invalid_cookie_json: cookie 0 field partitionKey.hasCrossSiteAncestor: must be a "
       "boolean"},
      {"null", "ERR invalid_cookie_json: cookie 0 field partitionKey: must be a JSON object"},
  };
  for (const auto& [key, want] : cases) {
    std::string out = readOrError(doc({record({{"partitionKey", key}})}));
    auto at = out.find("\"partitionKey\":");
    // The key with its quotes and colon is 15 bytes long. The partition key is the last member
    // written, so dropping the final 2 bytes, the record's brace and the array's bracket, leaves
    // just the object. The offset is unused when the text is an error, because nothing was found
    // then.
    std::string got = out.starts_with("ERR") ? out : out.substr(at + 15, out.size() - at - 15 - 2);
    EXPECT_EQ(got, want) << key;
  }
  // Even an empty partition key makes the cookie partitioned and so subject to the Secure rule.
  EXPECT_EQ(
      readOrError(doc({record({{"partitionKey", "{}"}, {"secure", "false"}})})),
      "ERR invalid_cookie_json: cookie 0 field partitionKey: partitioned Cookies must be Secure");
}

TEST(CookieDocument, DuplicatesByChromiumIdentity) {
  struct Case {
    std::map<std::string, std::string> second;
    bool duplicate;
  };
  // Identity is taken after normalisation, so SHOP.test and the path /a/../ collide with the base
  // record, while names stay case-sensitive. A different value does not help. Store, the presence
  // of a partition key, and domain against host-only each set records apart.
  const std::vector<Case> cases = {
      {{{"value", R"("other")"}}, true},
      {{{"domain", R"("SHOP.test")"}}, true},
      {{{"path", R"("/a/../")"}}, true},
      {{{"storeId", R"("1")"}}, false},
      {{{"partitionKey", "{}"}}, false},
      {{{"name", R"("SID")"}}, false},
      {{{"domain", R"(".shop.test")"}, {"hostOnly", "false"}}, false},
  };
  for (const auto& c : cases) {
    // The unrelated record in the middle makes the two indexes differ by more than one, so the
    // error must name the true first occurrence and not simply the previous record.
    std::string got = readOrError(doc({record(), record({{"name", R"("x")"}}), record(c.second)}));
    EXPECT_EQ(got == "ERR duplicate_cookie: cookie 2: duplicates cookie 0", c.duplicate) << got;
  }
  // Two partitioned records differ by site and by the cross-site flag.
  std::string a = record({{"partitionKey", R"({"topLevelSite":"https://a.example"})"}});
  std::string b = record({{"partitionKey", R"({"topLevelSite":"https://x.a.example:1"})"}});
  std::string c = record(
      {{"partitionKey", R"({"topLevelSite":"https://a.example","hasCrossSiteAncestor":true})"}});
  EXPECT_EQ(readOrError(doc({a, b})), "ERR duplicate_cookie: cookie 1: duplicates cookie 0");
  EXPECT_FALSE(readOrError(doc({a, c})).starts_with("ERR"));
  // An expired record still takes part in the test.
  std::string expired = record({{"session", "false"}, {"expirationDate", "1"}});
  // Expired records are dropped from the output, but only after they have claimed their identity;
  // otherwise this document would pass with one cookie. Session and expiry are not part of the
  // identity.
  auto r = NormalizeForWrite(doc({expired, record()}), kNow);
  ASSERT_FALSE(r);
  // The kind must survive wrapping, since callers add their own context before anyone looks at it.
  EXPECT_EQ(ErrorKindOf(base::Wrap(r.error(), "normalize Cookie snapshot")), KindDuplicateCookie);
}

// Far more keys than the set was sized for, keys that are prefixes of others, and the
// empty key: each repeat finds the index of its first insertion, across every growth.
TEST(CookieDocument, IdentitySetFindsFirstIndexAcrossGrowth) {
  // Sized for 4 keys but given 5001, so the set must outgrow its first index while keeping the
  // entries findable.
  IdentitySet set(4);
  std::vector<std::string> keys = {""};
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string(i));
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(set.Insert(keys[i], i), std::nullopt) << i;
  // The index passed now starts at 5001, beyond every index stored before, so a set that returned
  // or stored the new index instead of the first one would be caught.
  for (std::size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(set.Insert(keys[i], keys.size() + i), std::optional<std::size_t>(i)) << keys[i];
  // The present key k500 is a prefix of this one, so a match on the prefix alone would wrongly
  // report a repeat.
  EXPECT_EQ(set.Insert("k50000", 1), std::nullopt);
}

// A record reader judges a record from its fields; it must agree with a document of the
// record as AppendCookieJSON writes it: no identity exactly when that document alone is
// refused or left empty, and equal identities exactly when a document of two is refused
// as a duplicate.
TEST(CookieDocument, RecordReaderAgreesWithDocumentsOfTheRecords) {
  // The base spelling is deliberately not normalised: Shop.Test and /a/../b reduce to shop.test
  // and /b. The next cookie in the list writes those forms directly with another value, so the two
  // must share one identity.
  auto cookie = [](auto&& change) {
    Cookie c{.domain = "Shop.Test",
             .hostOnly = true,
             .name = "sid",
             .path = "/a/../b",
             .sameSite = "lax",
             .session = true,
             .storeId = "0",
             .value = "v"};
    change(c);
    return c;
  };
  // The list mixes cookies that are accepted, refused and expired. The expiration text goes into
  // the JSON unquoted, so one that holds more than a number can add members to the written record,
  // and the reader has to judge that record and not the field alone.
  const std::vector<Cookie> cookies = {
      cookie([](Cookie&) {}),
      cookie([](Cookie& c) { c.domain = "shop.test", c.path = "/b", c.value = "é<&>\u2028"; }),
      cookie([](Cookie& c) { c.domain = ".shop.test", c.hostOnly = false; }),
      cookie([](Cookie& c) { c.partitionKey = PartitionKey{"https://x.Shop.test:8443/p"}; }),
      cookie([](Cookie& c) { c.partitionKey = PartitionKey{"https://shop.test"}; }),
      cookie([](Cookie& c) {
        c.partitionKey = PartitionKey{"https://shop.test", true};
      }),
      cookie([](Cookie& c) { c.partitionKey = PartitionKey{}; }),
      cookie([](Cookie& c) { c.session = false, c.expirationDate = "1.8e9"; }),
      cookie([](Cookie& c) { c.session = false, c.expirationDate = "1"; }),  // expired
      cookie([](Cookie& c) { c.expirationDate = "1800000000"; }),            // session
      // Texts that are not one JSON number change what the written record says.
      cookie([](Cookie& c) { c.session = false, c.expirationDate = R"(18e8,"name":"x")"; }),
      cookie([](Cookie& c) { c.session = false, c.expirationDate = "18e8 "; }),
      cookie([](Cookie& c) { c.name = "__Host-sid"; }),
      cookie([](Cookie& c) { c.hostOnly = false; }),
      cookie([](Cookie& c) { c.name = "x"; }),
  };
  // The flag must be true because the reader is defined against that form. An empty site is then
  // written out and refused, whereas leaving it out would turn it into an accepted absent site.
  auto json = [](const Cookie& c) {
    std::string out;
    AppendCookieJSON(out, c, true);
    return out;
  };
  // One reader serves all the cookies, so results it keeps from one call are in place for the next
  // and must not change a later answer.
  RecordReader reader;
  std::vector<std::optional<std::string>> identities;
  for (const Cookie& c : cookies) {
    auto id = reader.Identity(c, kNow);
    // The returned view is valid only until the next call, so it is copied before the loop goes
    // on.
    identities.push_back(id ? std::optional<std::string>(*id) : std::nullopt);
  }
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    std::string alone = readOrError(doc({json(cookies[i])}));
    // An expired cookie is not an error but leaves an empty array, so both outcomes have to count
    // as having no identity.
    EXPECT_EQ(identities[i].has_value(), !alone.starts_with("ERR") && alone != "[]")
        << json(cookies[i]) << " read as " << alone;
    for (std::size_t j = 0; j < i; ++j) {
      // A pair is compared only when both cookies stand alone as valid. Otherwise the two-record
      // document could fail for another reason, or lose a record, and say nothing about
      // duplicates.
      if (!identities[i] || !identities[j]) continue;
      std::string two = readOrError(doc({json(cookies[j]), json(cookies[i])}));
      EXPECT_EQ(*identities[i] == *identities[j],
                two == "ERR duplicate_cookie: cookie 1: duplicates cookie 0")
          << json(cookies[j]) << " and " << json(cookies[i]) << " read as " << two;
    }
  }
}

// Domain and site results are reused between records by their input text; with more
// distinct texts than the reuse keeps, in repeating order and with spellings that differ
// only in case or a refused form, a whole document must read as its records one by one.
TEST(CookieDocument, ReusedDomainResultsMatchRecordsReadAlone) {
  std::vector<std::string> records;
  for (int i = 0; i < 1200; ++i) {
    // 7 and 600 have no common factor, so the first 600 records visit every site number once in
    // scattered order and the next 600 repeat that order: i = 1 and i = 601 both give 7. Each
    // domain thus returns only after 599 others. The top-level sites repeat twice as often,
    // because they use the number modulo 300.
    const int site = (i * 7) % 600;
    const std::string host = (site % 2 ? ".Shop" : ".shop") + std::to_string(site) + ".example";
    const std::string top = "https://www.Top" + std::to_string(site % 300) + ".example.com/x";
    // The running number in the name keeps records with the same domain and site from being
    // duplicates.
    records.push_back(record({{"domain", "\"" + host + "\""},
                              {"hostOnly", "false"},
                              {"name", "\"n" + std::to_string(i) + "\""},
                              {"partitionKey", "{\"topLevelSite\":\"" + top + "\"}"}}));
  }
  std::string alone = "[";
  for (const auto& r : records) {
    std::string one = readOrError(doc({r}));
    // Stops the test here, because an error text or an empty array would otherwise be spliced into
    // the expected document below.
    ASSERT_TRUE(one.starts_with("[{")) << one;
    // Strips the array brackets, leaving the normalised record to be joined with the others in
    // input order.
    alone += (alone.size() > 1 ? "," : "") + one.substr(1, one.size() - 2);
  }
  EXPECT_EQ(readOrError(doc(records)), alone + "]");

  // A refused domain is refused again when its text comes back, and a valid one after it
  // with a different spelling still reads.
  std::vector<std::string> mixed = {record({{"domain", R"(".co.uk")"}, {"hostOnly", "false"}}),
                                    record({{"domain", R"(".Co.uk")"}, {"hostOnly", "false"}})};
  EXPECT_EQ(readOrError(doc({record(), mixed[0]})),
            "ERR invalid_cookie_json: cookie 1 field domain: is invalid");
  // Both later records would be refused, and the error names the earlier one, which here has the
  // spelling with the capital letter.
  EXPECT_EQ(readOrError(doc({record(), mixed[1], mixed[0]})),
            "ERR invalid_cookie_json: cookie 1 field domain: is invalid");
  EXPECT_EQ(member({{"domain", R"(".Shop.co.uk")"}, {"hostOnly", "false"}}, "domain"),
            ".shop.co.uk");
}

TEST(CookieDocument, ExpiryCutoffsOfReadAndImport) {
  // Builds a persistent cookie whose expiry is a whole number of seconds away from kNow. Its name
  // serves as the text to search for in the output.
  auto at = [](std::chrono::seconds offset, std::string name) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((kNow + offset).time_since_epoch())
                    .count();
    return record({{"name", "\"" + name + "\""},
                   {"session", "false"},
                   {"expirationDate", std::to_string(secs)}});
  };
  // Reading drops whatever expires at or before now, so the offsets -1 and 0 go and 30 stays. The
  // import looks 60 seconds ahead, so 30 goes as well and 61 stays.
  std::string input =
      doc({at(-1s, "past"), at(0s, "now"), at(30s, "soon"), at(61s, "later"), record()});
  std::string read = *NormalizeForRead(input, kNow);
  EXPECT_EQ(read.find("\"past\""), std::string::npos);
  EXPECT_EQ(read.find("\"now\""), std::string::npos);
  EXPECT_NE(read.find("\"soon\""), std::string::npos);
  std::string imported = *MarshalImport(input, kNow);
  EXPECT_EQ(imported.find("\"soon\""), std::string::npos);
  EXPECT_NE(imported.find("\"later\""), std::string::npos);
  EXPECT_NE(imported.find("\"sid\""), std::string::npos);  // session cookies always stay

  // Fractions of a second count on both sides.
  std::string frac = doc({record({{"session", "false"}, {"expirationDate", "1767225600.5"}})});
  // The expiry is half a second past kNow. Cutting both times to whole seconds would make them
  // equal and drop the cookie already at 400 ms, whereas it has to last until exactly 500 ms.
  EXPECT_NE(*NormalizeForRead(frac, kNow + 400ms), "[]");
  EXPECT_EQ(*NormalizeForRead(frac, kNow + 500ms), "[]");
  EXPECT_EQ(*MarshalImport("[]", kNow), R"({"version":1,"mode":"replace_all","cookies":[]})");
}

TEST(CookieDocument, OutputOrderEscapesAndDroppedMembers) {
  // The members are given out of output order, with one unknown member, blanks around the number
  // and two values for name, so a single comparison covers sorting, dropping, trimming and the
  // rule that the later member wins.
  std::string input = R"([{"storeId":"0","value":"<a&b>\u2028\u2029\"\\","sameSite":"strict",
    "session":false,"secure":true,"path":"/","name":"n","httpOnly":true,"hostOnly":false,
    "expirationDate": 1.8e9 ,"domain":".Shop.Test","partitionKey":{"topLevelSite":"https://shop.test",
    "hasCrossSiteAncestor":false},"unknown":1,"name":"later"}])";
  EXPECT_EQ(
      readOrError(input),
      R"([{"domain":".shop.test","expirationDate":1.8e9,"hostOnly":false,"httpOnly":true,)"
      R"("name":"later","path":"/","sameSite":"strict","secure":true,"session":false,"storeId":"0",)"
      R"("value":"\u003ca\u0026b\u003e\u2028\u2029\"\\",)"
      R"("partitionKey":{"topLevelSite":"https://shop.test","hasCrossSiteAncestor":false}}])");
  // Member names with escapes name the same members; the later still counts.
  EXPECT_EQ(member({{"n\\u0061me", R"("escaped")"}}, "name"), "escaped");
  // The escaped name does not match path inside record(), so the text holds both members. The
  // escaped one comes last and wins, and the escape inside its value is decoded as well.
  EXPECT_EQ(member({{"p\\u0061th", R"("/a\u0062")"}, {"v\\u0061lue", R"("plain")"}}, "path"),
            "/ab");
  EXPECT_EQ(member({{"p\\u0061th", R"("/a\u0062")"}, {"v\\u0061lue", R"("plain")"}}, "value"),
            "plain");
  // A lone surrogate decodes as U+FFFD and is written as its UTF-8 bytes.
  EXPECT_EQ(member({{"value", R"("a\ud800b")"}}, "value"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CookieDocument, NormalisedDocumentsAreFixedPoints) {
  // What the cloud stores has been normalised once; reading it again must not change it.
  const std::string input = doc({
      record({{"domain", R"(".Bücher.Example")"},
              {"hostOnly", "false"},
              {"path", R"("/a b/é/./x/../%2e%2E/<q>")"}}),
      record({{"domain", R"("[0:0::1]")"}, {"path", R"("\\x\\y%zz%41")"}}),
      record(
          {{"name", R"("__Host-Http-n")"}, {"httpOnly", "true"}, {"value", R"("a&b<c>\u2028")"}}),
      record({{"session", "false"},
              {"expirationDate", "1.8E9"},
              {"partitionKey",
               R"({"topLevelSite":"HTTPS://a.b.Example.CO.uk:1/p","hasCrossSiteAncestor":true})"}}),
      record(
          {{"domain", R"("shop.test.")"}, {"partitionKey", R"({"topLevelSite":"file://Host/x"})"}}),
  });
  // The first path loses its dot segments, with x and then é removed by the two parent steps, and
  // becomes /a%20b/%3Cq%3E. A second pass must leave those percent signs alone and not escape them
  // again. Punycode hosts, shortened IPv6 and reduced sites must likewise be accepted in the form
  // the first pass wrote.
  auto once = NormalizeForRead(input, kNow);
  ASSERT_TRUE(once) << once.error().Text();
  // The second pass uses the write direction and the same time, so it also shows that both
  // directions agree, and no cookie can expire between the passes.
  EXPECT_EQ(*NormalizeForWrite(*once, kNow), *once);
}

}  // namespace
}  // namespace lumrik::cookiedoc

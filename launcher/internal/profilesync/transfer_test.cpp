// Object transfers against the object-storage stand-in on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log_capture.hpp"
#include "base/text.hpp"
#include "launcher/internal/profile/test_support.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profilesync {
namespace {

using namespace testing;
using nlohmann::json;
using standin::Route;
using standin::Script;

constexpr const char* kSecret = "SIGNATURE-SECRET";

// Scripts one refusal as the storage would answer it. The request ID in the body and the one in
// the header are set separately, so a test can tell which one is reported: with "body-rid" in the
// body and "hdr-rid" in the header, the expected error names hdr-rid.
json xmlError(int status, const std::string& code, const std::string& requestID = "rid-1",
              std::optional<std::string> header = std::nullopt) {
  json headers = {{"Content-Type", "application/xml"}};
  // Without a value the header is left out altogether rather than sent blank, which leaves the ID
  // in the body as the one to report.
  if (header) headers["x-cos-request-id"] = *header;
  return {
      {"status", status},
      {"headers", headers},
      {"body", "<?xml version=\"1.0\"?><Error><Code>" + code +
                   "</Code><Message>m</Message><RequestId>" + requestID + "</RequestId></Error>"}};
}

json storageRoute(json objects = json::object(), json extra = json::object()) {
  json r = {{"method", "*"},
            {"path_prefix", "/storage/"},
            {"handler", "object_storage"},
            {"objects", objects},
            {"signature", kSecret}};
  // Merged last, so a key in extra replaces the default: passing signature "fresh" overrides
  // kSecret. The merge is shallow, and an "objects" key in extra would replace the seeds as a
  // whole. The argument must be a JSON object, because update throws on other types.
  r.update(extra);
  return r;
}

// Gives each test its own directory tree and manager. Leak checks rest on the layout: env-1 is the
// sole entry the fixture puts into BrowserEnvs, so whatever else shows up there came from a
// transfer.
class TransferTest : public ::testing::Test {
 protected:
  // Must stay the first member: userDataDir here and the upload paths in UploadTest are
  // initialised from tmp.path(), and members are initialised in order of declaration.
  TempDir tmp;
  std::string userDataDir = (tmp.path() / "BrowserEnvs" / "env-1").string();
  // Enough for Download, Upload and ResolveCloudSnapshot as used here. Tests that call
  // UploadObjects first set manager->control through useCloud.
  std::unique_ptr<Manager> manager = NewManager(nullptr);

  void SetUp() override { fs::create_directories(userDataDir); }

  std::string url(const standin::CloudStandIn& s, const std::string& path) {
    return s.BaseURL() + "/storage/" + path + "?sig=" + kSecret;
  }
  profile::CacheSyncDownloadObject object(const standin::CloudStandIn& s, const std::string& path) {
    return {url(s, path), 1};
  }
  // For a case that expects an error: checks it, and that no temporary file is left.
  template <class T>
  bool refusedAsExpected(const base::Result<T>& r, const std::string& error) {
    // An empty text marks a case that should succeed. False tells the caller to go on to its
    // success checks, hence the pattern "if (refusedAsExpected(...)) continue;".
    if (error.empty()) return false;
    EXPECT_FALSE(r);
    // The expectation above does not stop the test, so an unexpected success still gets here, and
    // error() may be read only when there is one. The method then returns true all the same, which
    // keeps the caller out of checks meant for successful cases.
    if (!r) {
      EXPECT_EQ(r.error().Text(), error);
    }
    EXPECT_TRUE(leftovers().empty());
    return true;
  }
  // Files beside the user data directory other than the directory itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& n : namesIn(fs::path(userDataDir).parent_path()))
      if (n != "env-1") out.push_back(n);
    return out;
  }
};

TEST(TransferRules, ETagsAndAddresses) {
  // The second column holds either the header to send or the error text; the loop compares
  // whichever one ConditionalHeader yields. Outer blanks are trimmed, missing quotes added and an
  // upper-case W/ kept, so W/abc becomes W/"abc". Inner blanks, inner quotes and the DEL character
  // are refused, while the non-ASCII ä passes.
  const std::vector<std::tuple<std::string, std::string>> headers = {
      {"abc", "\"abc\""},
      {" \"abc\" ", "\"abc\""},
      {"W/\"abc\"", "W/\"abc\""},
      {"W/abc", "W/\"abc\""},
      {"\"ä-1\"", "\"ä-1\""},
      {"\"\"", "empty object ETag"},
      {"  ", "empty object ETag"},
      {"W/", "empty object ETag"},
      {"a b", "invalid object ETag"},
      {"a\"b", "invalid object ETag"},
      {"a\x7f", "invalid object ETag"},
      {"w/\"abc\"", "invalid object ETag"},  // only an upper-case W marks a weak tag
  };
  for (const auto& [in, want] : headers) {
    auto got = ConditionalHeader(in);
    EXPECT_EQ(got ? *got : got.error().Text(), want) << in;
  }
  // Normalizing is more lenient than building a header: a lower-case w/ followed by a blank is
  // stripped here, although ConditionalHeader refuses a lower-case mark.
  EXPECT_EQ(NormalizeETag(" w/ \"abc\" "), "abc");
  // A single quote character is not a pair around a value, so it stays as it is.
  EXPECT_EQ(NormalizeETag("\""), "\"");
  // Comparison ignores both the weak mark and the quotes. A tag kept bare in the local state
  // therefore still matches the quoted one a server sends.
  EXPECT_TRUE(EqualETag("W/\"abc\"", "abc"));
  // An empty tag must not match another empty one; otherwise two missing tags would pass for an
  // unchanged object.
  EXPECT_FALSE(EqualETag("\"\"", ""));
  EXPECT_FALSE(EqualETag("abc", "abd"));

  // An empty second column means accepted. The accepted rows are https, with the scheme in either
  // case, and plain http to a loopback host, including "localhost." with its trailing dot and
  // [::1]. "Unsafe" is the answer for a well-formed address with the wrong scheme or host;
  // "invalid" is for user info, a fragment, a missing host or text that is no address.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://bucket.example.com/o?sig=1", ""},
      {"HTTPS://bucket.example.com/o", ""},
      {" http://127.0.0.1:9000/o ", ""},
      {"http://localhost./o", ""},
      {"http://[::1]:8080/o", ""},
      {"http://example.com/o", "backend returned an unsafe presigned URL"},
      {"ftp://localhost/o", "backend returned an unsafe presigned URL"},
      {"https://user:pw@example.com/o", "backend returned an invalid presigned URL"},
      {"https://example.com/o#frag", "backend returned an invalid presigned URL"},
      {"https:///o", "backend returned an invalid presigned URL"},
      {"not a url", "backend returned an invalid presigned URL"},
  };
  for (const auto& [u, want] : urls) {
    auto r = ValidateTransferURL(u);
    EXPECT_EQ(r ? "" : r.error().Text(), want) << u;
  }
}

TEST(TransferRules, StorageRefusalText) {
  using H = std::vector<base::http::Header>;
  const std::string xml = "<Error><Code>SlowDown</Code><RequestId>body-id</RequestId></Error>";
  struct Case {
    int status;
    H headers;
    std::string body;
    // With false, even well-formed XML in body is ignored: the 500 row has a usable SlowDown
    // document, yet expects code and request ID "unknown".
    bool read;
    std::string want;
  };
  // The reason follows the code, not the status: SlowDown gives the rate limit text under 503 and
  // 403 alike. A header ID wins over the one in the body unless it is malformed or, as with 129
  // characters, too long; then the body's ID or "unknown" is used. Padding to 16385 bytes puts a
  // body one byte past 16 KiB, so its code is lost. Codes are case-sensitive: "slowdown" is quoted
  // but gets only the general reason.
  const std::vector<Case> cases = {
      {503,
       {},
       xml,
       true,
       "object storage returned 503 code=\"SlowDown\" reason=\"object storage rate limit "
       "exceeded\" "
       "request_id=\"body-id\""},
      {503,
       {{"x-cos-request-id", "hdr-id"}},
       xml,
       true,
       "object storage returned 503 code=\"SlowDown\" reason=\"object storage rate limit "
       "exceeded\" "
       "request_id=\"hdr-id\""},
      {403,
       {{"x-cos-request-id", "bad id!"}},
       xml,
       true,
       "object storage returned 403 code=\"SlowDown\" reason=\"object storage rate limit "
       "exceeded\" "
       "request_id=\"body-id\""},
      {403,
       {{"x-cos-request-id", std::string(129, 'a')}},
       "<Error><Code>RequestExpired</Code></Error>",
       true,
       "object storage returned 403 code=\"RequestExpired\" reason=\"request signature or token "
       "expired\" "
       "request_id=\"unknown\""},
      {400,
       {{"X-Cos-Request-Id", "h"}},
       xml + std::string(16385 - xml.size(), ' '),
       true,
       "object storage returned 400 code=\"unknown\" reason=\"object storage rejected request\" "
       "request_id=\"h\""},
      {500,
       {},
       xml,
       false,
       "object storage returned 500 code=\"unknown\" reason=\"object storage rejected request\" "
       "request_id=\"unknown\""},
      {500,
       {},
       "<NotError><Code>SlowDown</Code></NotError>",
       true,
       "object storage returned 500 code=\"unknown\" reason=\"object storage rejected request\" "
       "request_id=\"unknown\""},
      {400,
       {},
       "<Error><Code>Bad Code</Code></Error>",
       true,
       "object storage returned 400 code=\"unknown\" reason=\"object storage rejected request\" "
       "request_id=\"unknown\""},
      {404,
       {},
       "<Error><Code>NoSuchKey</Code></Error>",
       true,
       "object storage returned 404 code=\"NoSuchKey\" reason=\"remote object does not exist\" "
       "request_id=\"unknown\""},
      {400,
       {},
       "<Error><Code>slowdown</Code></Error>",
       true,
       "object storage returned 400 code=\"slowdown\" reason=\"object storage rejected request\" "
       "request_id=\"unknown\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ObjectStorageResponseError(c.status, c.headers, c.body, c.read).Text(), c.want)
        << c.want;
}

TEST_F(TransferTest, DownloadOutcomes) {
  struct Case {
    std::string name;
    json object;  // seed of /storage/obj
    std::string conditional;
    std::int64_t maximum;
    std::string error;  // empty: success
    // The defaults describe the "absent" row, which succeeds with nothing found and nothing
    // unchanged. Rows that expect an error never have these fields compared.
    bool exists = false, unchanged = false;
    std::string etag;
    std::string content;
  };
  const std::string body = "object content";
  // The body is 14 bytes long, so a cap of 14 passes and a cap of 5 fails. The error shows how the
  // size was found out: a declared length of zero or above the cap is an "invalid object size",
  // while a chunked answer declares none and ends in "object size does not match". The "not
  // modified" row gets back the caller's own W/"e1", not the stored "e1".
  const std::vector<Case> cases = {
      {"plain", {{"body", body}, {"etag", " \"e1\" "}}, "", 100, "", true, false, "\"e1\"", body},
      {"undeclared length",
       {{"body", body}, {"etag", "\"e1\""}, {"chunked", true}},
       "",
       100,
       "",
       true,
       false,
       "\"e1\"",
       body},
      {"exactly the cap",
       {{"body", body}, {"etag", "\"e1\""}},
       "",
       static_cast<std::int64_t>(body.size()),
       "",
       true,
       false,
       "\"e1\"",
       body},
      {"declared zero",
       {{"body", ""}, {"etag", "\"e1\""}},
       "",
       100,
       "download Cache snapshot: invalid object size"},
      {"declared above cap",
       {{"body", body}, {"etag", "\"e1\""}},
       "",
       5,
       "download Cache snapshot: invalid object size"},
      {"undeclared empty",
       {{"body", ""}, {"etag", "\"e1\""}, {"chunked", true}},
       "",
       100,
       "download Cache snapshot: object size does not match"},
      {"undeclared beyond cap",
       {{"body", body}, {"etag", "\"e1\""}, {"chunked", true}},
       "",
       5,
       "download Cache snapshot: object size does not match"},
      {"no ETag",
       {{"body", body}, {"no_etag", true}},
       "",
       100,
       "download Cache snapshot: invalid ETag"},
      {"lower-case weak ETag",
       {{"body", body}, {"etag", "w/\"e1\""}},
       "",
       100,
       "download Cache snapshot: invalid ETag"},
      {"not modified",
       {{"body", body}, {"etag", "\"e1\""}},
       "W/\"e1\"",
       100,
       "",
       true,
       true,
       "W/\"e1\"",
       ""},
      {"modified",
       {{"body", body}, {"etag", "\"e2\""}},
       "\"e1\"",
       100,
       "",
       true,
       false,
       "\"e2\"",
       body},
      {"absent", {{"absent", true}}, "", 100, ""},
      {"refused ETag", {{"body", body}}, "a b", 100, "invalid object ETag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = standin::StartForTest(Script({storageRoute({{"/storage/obj", c.object}})}));
    ASSERT_TRUE(s);
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir, object(*s, "obj"),
                               c.maximum, "Cache", c.conditional);
    if (refusedAsExpected(r, c.error)) continue;
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exists, c.exists);
    EXPECT_EQ(r->unchanged, c.unchanged);
    EXPECT_EQ(r->etag, c.etag);
    // Two kinds of success bring no file: an absent object and an unchanged one. Both must leave
    // path empty and nothing on disk.
    if (c.content.empty()) {
      EXPECT_TRUE(r->path.empty());
      EXPECT_TRUE(leftovers().empty());
      continue;
    }
    // The file is placed next to the user data directory, not inside it. That is the directory
    // leftovers() lists, so a forgotten partial download is noticed.
    EXPECT_EQ(fs::path(r->path).parent_path(), fs::path(userDataDir).parent_path());
    EXPECT_TRUE(fs::path(r->path).filename().string().starts_with(".lumrik-profile-download-"));
    EXPECT_TRUE(r->path.ends_with(".part"));
    // Profile data such as cookies must be readable by the owner alone, even while it sits in a
    // temporary file.
    EXPECT_EQ(modeOf(r->path), 0600u);
    EXPECT_EQ(readFile(r->path), c.content);
    EXPECT_EQ(r->size, static_cast<std::int64_t>(c.content.size()));
    // After a success the file belongs to the caller. Were it left here, the leftover check of a
    // later row would report it.
    fs::remove(r->path);
  }
}

// Scripts the storage's answer outright instead of using the object_storage handler, which makes
// combinations possible that a consistent store would not send, such as a 304 to a request without
// a condition.
TEST_F(TransferTest, DownloadAnswersThatAreNotObjects) {
  struct Case {
    std::string name;
    json response;  // the storage's whole answer
    std::string conditional;
    std::string error;
  };
  // The refusal XML is 40 bytes long. With 16384 - 40 blanks the body is exactly 16384 bytes and
  // is still parsed; with 16384 blanks it is 16424 bytes, and the code becomes "unknown" while the
  // header's request ID survives. A 304 has to fit the condition sent: a different ETag is an
  // error, a missing one is accepted.
  const std::vector<Case> cases = {
      {"304 without condition",
       {{"status", 304}, {"headers", {{"ETag", "\"e1\""}}}},
       "",
       "download Cookie snapshot: unexpected 304"},
      {"304 without ETag counts as unchanged", {{"status", 304}}, "\"e1\"", ""},
      {"304 with another ETag",
       {{"status", 304}, {"headers", {{"ETag", "\"e9\""}}}},
       "\"e1\"",
       "download Cookie snapshot: inconsistent 304 ETag"},
      {"redirect is not followed",
       {{"status", 302}, {"headers", {{"Location", "/storage/elsewhere"}}}, {"body", "moved"}},
       "",
       "download Cookie snapshot: object storage returned 302 code=\"unknown\" reason=\"object "
       "storage rejected "
       "request\" request_id=\"unknown\""},
      {"refusal body beyond 16 KiB is not parsed",
       {{"status", 403},
        {"headers", {{"x-cos-request-id", "hdr-rid"}}},
        {"body", "<Error><Code>AccessDenied</Code></Error>" + std::string(16384, ' ')}},
       "",
       "download Cookie snapshot: object storage returned 403 code=\"unknown\" reason=\"object "
       "storage "
       "rejected request\" request_id=\"hdr-rid\""},
      {"refusal body of exactly 16 KiB is parsed",
       {{"status", 403},
        {"body", "<Error><Code>AccessDenied</Code></Error>" + std::string(16384 - 40, ' ')}},
       "",
       "download Cookie snapshot: object storage returned 403 code=\"AccessDenied\" "
       "reason=\"access denied\" "
       "request_id=\"unknown\""},
      {"XML refusal", xmlError(403, "AccessDenied", "body-rid", "hdr-rid"), "",
       "download Cookie snapshot: object storage returned 403 code=\"AccessDenied\" "
       "reason=\"access denied\" "
       "request_id=\"hdr-rid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = standin::StartForTest(Script({Route("GET", "/storage/obj", {c.response})}));
    ASSERT_TRUE(s);
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir, object(*s, "obj"),
                               100, "Cookie", c.conditional);
    // One request per row shows that the redirect was not followed and that Download did not try
    // again after a refusal.
    EXPECT_EQ(s->Requests().size(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->unchanged);
      // This 304 carried no ETag, so the result falls back to the tag the caller sent as its
      // condition.
      EXPECT_EQ(r->etag, c.conditional);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(TransferTest, DownloadRequestAndItsLimits) {
  // The large object is sent in slow pieces so that its head arrives quickly and its body does
  // not. At 256 KiB it is well below the 1 MiB cap its download uses, so the size check cannot end
  // the transfer first.
  auto s = standin::StartForTest(Script({storageRoute(
      {{"/storage/obj",
        {{"body", std::string(256 * 1024, 'x')}, {"etag", "\"e1\""}, {"trickle_ms", 50}}},
       {"/storage/small", {{"body", "x"}, {"etag", "\"e1\""}}}})}));
  ASSERT_TRUE(s);
  {
    SCOPED_TRACE("headers sent");
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir,
                               object(*s, "small"), 100, "Cache", "W/e0");
    ASSERT_TRUE(r) << r.error().Text();
    fs::remove(r->path);
    auto req = s->Requests().back();
    // The caller passed W/e0 without quotes; the request carries the form that ConditionalHeader
    // builds. The stored tag is e1, so the condition does not hold and a full body comes back,
    // which is why there is a file to remove.
    EXPECT_EQ(req.Header("If-None-Match"), "W/\"e0\"");
    EXPECT_TRUE(req.Header("User-Agent")->starts_with("Lumrik-Launcher/"));
    EXPECT_EQ(req.query, std::string("sig=") + kSecret);
  }
  {
    SCOPED_TRACE("an address outside the rule is never asked");
    std::size_t before = s->Requests().size();
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir,
                               {"http://example.com/storage/small", 1}, 100, "Cache", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "download Cache snapshot: backend returned an unsafe presigned URL");
    EXPECT_EQ(s->Requests().size(), before);
  }
  {
    SCOPED_TRACE("the download's own time limit ends a slow body");
    manager->downloadTimeout = Duration(1500);  // headers arrive well before; the body takes 13 s
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir, object(*s, "obj"),
                               1 << 20, "Cache", "");
    ASSERT_FALSE(r);
    // "read object" places the failure in the body phase. Had the limit struck before the head
    // arrived, the text would speak of a failed request instead.
    EXPECT_EQ(r.error().Text(), "download Cache snapshot: read object: context deadline exceeded");
    EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos);
    // The part of the body already received must be removed when the time limit ends the download.
    EXPECT_TRUE(leftovers().empty());
  }
  {
    SCOPED_TRACE("a closed port: the transport failure names no address");
    auto closed = object(*s, "small");
    s.reset();
    auto r = manager->Download(base::Context::Background(), "env-1", userDataDir, closed, 100,
                               "Cache", "");
    ASSERT_FALSE(r);
    // Only the start of the text is compared, since the rest comes from the transport and may
    // differ between systems. The checks below make sure that this rest gives away neither the
    // signature nor the host.
    EXPECT_TRUE(
        r.error().Text().starts_with("download Cache snapshot: object storage request failed: "))
        << r.error().Text();
    EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos);
    EXPECT_EQ(r.error().Text().find("127.0.0.1"), std::string::npos);
  }
}

class SnapshotTest : public TransferTest {
 protected:
  // The tags of the last synced pair, stored without quotes. They match the "c1" and "k1" seeds of
  // the snapshot tests, so those seeds count as unchanged and c2 or k2 as changed.
  LocalSyncState local() {
    LocalSyncState st;
    st.version = 1;
    st.cache = {true, "c1"};
    st.cookie = {true, "k1"};
    return st;
  }
  // The file names must match the seeded paths /storage/cache.zip and /storage/cookie.json.
  profile::CacheSyncDownloadStart start(const standin::CloudStandIn& s) {
    profile::CacheSyncDownloadStart st;
    st.SyncEnabled = true;
    st.Cache = object(s, "cache.zip");
    st.Cookie = object(s, "cookie.json");
    return st;
  }
};

// Cache and Cookie are accepted only as a pair: both present, both absent or both unchanged. When
// just one has changed, the unchanged one is fetched again without a condition, and it must still
// be the version the first answer vouched for.
TEST_F(SnapshotTest, ResolvesOrRefusesTheCloudPair) {
  const json cacheV1 = {{"body", "zip-1"}, {"etag", "\"c1\""}};
  const json cacheV2 = {{"body", "zip-2"}, {"etag", "\"c2\""}};
  const json cookieV1 = {{"body", "[]"}, {"etag", "\"k1\""}};
  const json cookieV2 = {{"body", "[1]"}, {"etag", "\"k2\""}};
  const json absent = {{"absent", true}};
  struct Case {
    std::string name;
    json cache, cookie;
    // True lets the local tags be used as conditions, so unchanged objects need no transfer. With
    // false both objects are fetched in full even if their tags equal the local ones.
    bool candidate;
    std::string error;
    bool reuse = false;
    std::string cacheContent, cookieContent;
  };
  // In "cache changed between answers" the cache first answers as c1, unchanged, while the cookie
  // arrives as k2. The cache is then fetched again to complete the pair, but now answers as c2, so
  // the two might not belong together and the snapshot is refused. The last row is the mirror
  // image, with the cookie vanishing before its second fetch.
  const std::vector<Case> cases = {
      {"both absent", absent, absent, false, ""},
      {"cookie absent", cacheV1, absent, false,
       "remote profile snapshot is missing Cache or Cookie"},
      {"cache absent under condition", absent, cookieV1, true,
       "remote profile snapshot is missing Cache or Cookie"},
      {"both unchanged", cacheV1, cookieV1, true, "", true},
      {"not a candidate: both fetched", cacheV1, cookieV1, false, "", false, "zip-1", "[]"},
      {"cookie changed, cache fetched again", cacheV1, cookieV2, true, "", false, "zip-1", "[1]"},
      {"cache changed between answers", json{{"versions", {cacheV1, cacheV2}}}, cookieV2, true,
       "Cache changed during snapshot download"},
      {"cookie gone on the second fetch", cacheV2, json{{"versions", {cookieV1, absent}}}, true,
       "Cookie changed during snapshot download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = standin::StartForTest(Script(
        {storageRoute({{"/storage/cache.zip", c.cache}, {"/storage/cookie.json", c.cookie}})}));
    ASSERT_TRUE(s);
    auto r = manager->ResolveCloudSnapshot(base::Context::Background(), "env-1", userDataDir,
                                           start(*s), local(), c.candidate);
    if (refusedAsExpected(r, c.error)) continue;
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->reuse, c.reuse);
    // A reused or absent object has no file, and its empty path must not be opened.
    auto content = [](const ObjectDownload& d) {
      return d.path.empty() ? std::string() : readFile(d.path);
    };
    EXPECT_EQ(content(r->snapshot.cache), c.cacheContent);
    EXPECT_EQ(content(r->snapshot.cookie), c.cookieContent);
    // A resolved snapshot keeps its downloaded files until Cleanup is called; the next line checks
    // that both are gone afterwards.
    r->snapshot.Cleanup();
    EXPECT_TRUE(leftovers().empty());
  }
}

// Both objects are transferred at the same time, and a failure of one cancels the other. The
// joined error lists Cache first and Cookie second, one per line, so the cause and the cancelled
// transfer are both visible.
TEST_F(SnapshotTest, OneFailureStopsTheOtherTransfer) {
  // The cache is refused at once; the cookie's slow body would take many seconds.
  auto s = standin::StartForTest(Script({storageRoute(
      {{"/storage/cookie.json",
        {{"body", std::string(200 * 1024, 'x')}, {"etag", "\"k1\""}, {"trickle_ms", 20}}}},
      {{"faults", json::array({{{"method", "GET"},
                                {"path", "/storage/cache.zip"},
                                {"count", 1},
                                {"response", xmlError(500, "InternalError")}}})}})}));
  ASSERT_TRUE(s);
  auto r = manager->ResolveCloudSnapshot(base::Context::Background(), "env-1", userDataDir,
                                         start(*s), local(), false);
  ASSERT_FALSE(r);
  // The cookie is stopped before or after its answer's head arrived.
  const std::string cacheError =
      "download Cache snapshot: object storage returned 500 code=\"InternalError\" reason=\"object "
      "storage "
      "internal error\" request_id=\"rid-1\"\n";
  EXPECT_TRUE(
      r.error().Text() == cacheError + "download Cookie snapshot: read object: context canceled" ||
      r.error().Text() ==
          cacheError + "download Cookie snapshot: object storage request failed: context canceled")
      << r.error().Text();
  // Applies to the cancelled cookie as well, which may already have written part of its body.
  EXPECT_TRUE(leftovers().empty());
}

// ---- uploads -------------------------------------------------------------------------------

class UploadTest : public TransferTest {
 protected:
  // Kept in a separate "upload" directory outside BrowserEnvs, so the source files do not count as
  // leftovers.
  std::string cachePath = (tmp.path() / "upload" / "cache.zip").string();
  std::string cookiePath = (tmp.path() / "upload" / "cookie.json").string();
  // The base version has to run as well, since it creates the user data directory. The delays are
  // cut to milliseconds so that retries take almost no time.
  void SetUp() override {
    TransferTest::SetUp();
    writeFile(cachePath, "zip bytes");
    writeFile(cookiePath, "[]");
    manager->busyDelays = {Duration(1)};
    // Two waits allow three attempts. The values differ on purpose, so that the log shows which
    // wait was used: wait_ms=1 after the first attempt and wait_ms=2 after the second.
    manager->uploadDelays = {Duration(1), Duration(2)};
    manager->finishDelays = {Duration(1)};
  }
  json uploadStart(const standin::CloudStandIn& s, const std::string& sig) {
    auto obj = [&](const std::string& name) {
      return json{{"object_key", name},
                  {"method", "PUT"},
                  {"upload_url", s.BaseURL() + "/storage/" + name + "?sig=" + sig},
                  {"upload_expired_time", 60}};
    };
    return profile::testsupport::Data(
        {{"state", "uploading"}, {"cache", obj("cache.zip")}, {"cookie", obj("cookie.json")}});
  }
  Session session() {
    Session s;
    s.enabled = true;
    s.environmentID = "8d0e7a4c-2f7f-4f5e-9d4a-1c2b3d4e5f60";
    s.token = "sync-token";
    s.syncPolicy = "user";
    s.userDataDir = userDataDir;
    return s;
  }
  void useCloud(const standin::CloudStandIn& s) {
    manager->control = NewServiceControl(profile::testsupport::ServiceFor(s));
  }
  std::size_t count(const standin::CloudStandIn& s, const std::string& method,
                    const std::string& path) {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. The path is kept apart from the query, so uploads with
    // different signatures count towards the same object.
    for (const auto& r : s.Requests()) n += r.method == method && r.path == path;
    return n;
  }
};

TEST_F(UploadTest, SingleUploadAnswers) {
  struct Case {
    std::string name;
    json route;
    std::string error;  // empty: the ETag below
    std::string etag;
  };
  // Any of the statuses 200, 201 and 204 may report a stored object, but the ETag decides: a
  // missing one and a bare pair of quotes both fail, even with status 200, because the later
  // commit has to name the tag. Blanks around a tag are trimmed and a weak mark is kept.
  const std::vector<Case> cases = {
      {"201 with ETag",
       Route("PUT", "/storage/cache.zip", {{{"status", 201}, {"headers", {{"ETag", " \"u1\" "}}}}}),
       "", "\"u1\""},
      {"204 with ETag",
       Route("PUT", "/storage/cache.zip", {{{"status", 204}, {"headers", {{"ETag", "W/\"u2\""}}}}}),
       "", "W/\"u2\""},
      {"200 without ETag", Route("PUT", "/storage/cache.zip", {{{"status", 200}, {"body", "ok"}}}),
       "upload Cache snapshot: object storage returned an empty ETag"},
      {"blank ETag",
       Route("PUT", "/storage/cache.zip", {{{"status", 200}, {"headers", {{"ETag", "\"\""}}}}}),
       "upload Cache snapshot: object storage returned an empty ETag"},
      {"too large", Route("PUT", "/storage/cache.zip", {xmlError(400, "EntityTooLarge")}),
       "upload Cache snapshot: object storage returned 400 code=\"EntityTooLarge\" reason=\"object "
       "exceeds upload size "
       "limit\" request_id=\"rid-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = standin::StartForTest(Script({c.route}));
    ASSERT_TRUE(s);
    auto r = manager->Upload(base::Context::Background(), "env-1", cachePath, url(*s, "cache.zip"),
                             kMaximumCacheObjectSize, "Cache");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.etag);
      auto req = s->Requests().back();
      // The body must be the file's exact bytes, and "zip bytes" is 9 characters long, hence the
      // Content-Length below.
      EXPECT_EQ(req.body, "zip bytes");
      EXPECT_EQ(req.Header("Content-Length"), "9");
      EXPECT_EQ(req.Header("Cache-Control"), "no-store");
      EXPECT_FALSE(req.Header("Content-Type"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  {
    SCOPED_TRACE("file larger than the cap is never sent");
    auto s = standin::StartForTest(Script({storageRoute()}));
    // The cookie file "[]" has 2 bytes and the cap is 1. The size is checked when the file is
    // opened, so the upload fails before a request is made.
    auto r = manager->Upload(base::Context::Background(), "env-1", cookiePath,
                             url(*s, "cookie.json"), 1, "Cookie");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "upload Cookie snapshot: validate and open file: state file is not a supported "
              "regular file");
    EXPECT_TRUE(s->Requests().empty());
  }
}

// Follows a whole upload through a retry: start, refused uploads, a wait, a second start, two
// stored objects and one finish. Each attempt must ask for new addresses, because repeating the
// expired ones could not succeed.
TEST_F(UploadTest, RetriesWithFreshAddressesAndCommits) {
  base::LogCapture logs;
  // The first attempt's addresses have expired; the second attempt gets fresh ones.
  auto s = standin::StartForTest();
  ASSERT_TRUE(s);
  // The start route gives its answers in order, "stale" and then "fresh". The storage route
  // replaces kSecret with "fresh" and lists "stale" as expired, so only the addresses of the
  // second attempt are accepted.
  s->SetScript(Script({
      Route("POST", "/api/v1/profiles/cacheSync/upload/start",
            {uploadStart(*s, "stale"), uploadStart(*s, "fresh")}),
      {{"method", "POST"},
       {"path", "/api/v1/profiles/cacheSync/upload/finish"},
       {"handler", "commit_upload"}},
      storageRoute(json::object(), {{"signature", "fresh"}, {"expired_signatures", {"stale"}}}),
  }));
  useCloud(*s);
  auto r = manager->UploadObjects(base::Context::Background(), session(), {cachePath, cookiePath});
  ASSERT_TRUE(r) << r.error().Text();
  // An MD5 digest has 16 bytes, written as 32 hex digits once the quotes are stripped.
  EXPECT_EQ(NormalizeETag(r->Cache).size(), 32u);  // the storage's MD5 tag
  EXPECT_EQ(count(*s, "POST", "/api/v1/profiles/cacheSync/upload/start"), 2u);
  // The first attempt's refusals may cut each other's upload short; the second attempt
  // stores both objects at the fresh addresses.
  EXPECT_LE(count(*s, "PUT", "/storage/cache.zip"), 2u);
  // Later requests overwrite earlier ones for the same path, which leaves the query of the last
  // upload of each object.
  std::map<std::string, std::string> lastQuery;
  for (const auto& req : s->Requests())
    if (req.method == "PUT") lastQuery[req.path] = req.query;
  EXPECT_EQ(lastQuery["/storage/cache.zip"], "sig=fresh");
  EXPECT_EQ(lastQuery["/storage/cookie.json"], "sig=fresh");
  EXPECT_EQ(count(*s, "POST", "/api/v1/profiles/cacheSync/upload/finish"), 1u);
  // The commit is expected to be the final request, after both uploads. It must pass on the tags
  // exactly as the storage returned them, for they identify the stored pair.
  auto finish = s->Requests().back();
  EXPECT_EQ(json::parse(finish.body)["cache_etag"], r->Cache);
  EXPECT_EQ(json::parse(finish.body)["cookie_etag"], r->Cookie);
  EXPECT_EQ(logs.Matching("operation=upload_objects event=retry"),
            std::vector<std::string>{
                "performance environment_id=\"8d0e7a4c-2f7f-4f5e-9d4a-1c2b3d4e5f60\" "
                "operation=upload_objects "
                "event=retry attempt=1 wait_ms=1"});
  // The query of a presigned address carries its signature, so no captured line may contain one,
  // including the lines about the failed attempt.
  for (const auto& line : logs.Matching(""))
    EXPECT_EQ(line.find("sig="), std::string::npos) << line;
}

// Checks two ways of giving up: the storage refuses until the attempts run out, or the service
// itself refuses a start, which ends the upload at once. No finish may be sent for an incomplete
// pair.
TEST_F(UploadTest, GivesUpAfterThreeAttemptsOrAFailedStart) {
  const std::string cookieRefused =
      "upload Cookie snapshot: object storage returned 503 code=\"SlowDown\" "
      "reason=\"object storage rate limit exceeded\" request_id=\"rid-1\"";
  const std::string cacheCutShort =
      "upload Cache snapshot: object storage request failed: context canceled";
  // Held: the storage keeps every cache answer back far longer than the test runs, so only
  // the cookie's refusal can end each attempt's cache upload. Not held: the last attempt's
  // cache upload either finished before the refusal or was cut short by it.
  for (bool heldCache : {false, true}) {
    SCOPED_TRACE(heldCache ? "cookie refused, cache upload still in flight"
                           : "cookie refused every time");
    base::LogCapture logs;
    auto s = standin::StartForTest();
    ASSERT_TRUE(s);
    // A count of 9 is more than the three attempts can use up, so the refusal holds to the end.
    json faults = json::array({{{"method", "PUT"},
                                {"path", "/storage/cookie.json"},
                                {"count", 9},
                                {"response", xmlError(503, "SlowDown")}}});
    if (heldCache)
      faults.push_back(
          {{"method", "PUT"},
           {"path", "/storage/cache.zip"},
           {"count", 9},
           {"response",
            {{"status", 200}, {"delay_ms", 600000}, {"headers", {{"ETag", "\"late\""}}}}}});
    s->SetScript(Script({
        Route("POST", "/api/v1/profiles/cacheSync/upload/start", {uploadStart(*s, kSecret)}),
        storageRoute(json::object(), {{"faults", faults}}),
    }));
    useCloud(*s);
    auto r =
        manager->UploadObjects(base::Context::Background(), session(), {cachePath, cookiePath});
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    if (heldCache) {
      // Cache stands first although the cookie failed first: the order is fixed by object, not by
      // time.
      EXPECT_EQ(text, cacheCutShort + "\n" + cookieRefused);
      // The cancellation can still be recognised inside the joined error, not just read in its
      // text.
      EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    } else {
      EXPECT_TRUE(text == cookieRefused || text == cacheCutShort + "\n" + cookieRefused) << text;
    }
    EXPECT_EQ(count(*s, "POST", "/api/v1/profiles/cacheSync/upload/start"), 3u);
    EXPECT_EQ(count(*s, "POST", "/api/v1/profiles/cacheSync/upload/finish"), 0u);
    auto waits = logs.Matching("operation=upload_objects event=retry");
    // Three attempts have two waits between them. A mismatch stops the test here, because the next
    // line reads the second entry.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_TRUE(waits[1].ends_with("attempt=2 wait_ms=2"));
  }
  {
    SCOPED_TRACE("start refused on the second attempt");
    auto s = standin::StartForTest();
    ASSERT_TRUE(s);
    // The second start is refused by the code in its body, although the HTTP status is 200. The
    // first attempt gets that far only to fail on its expired addresses.
    s->SetScript(Script({
        Route("POST", "/api/v1/profiles/cacheSync/upload/start",
              {uploadStart(*s, "stale"),
               {{"status", 200},
                {"body", R"({"code":30022,"message":"session closed","request_id":"r2"})"}}}),
        storageRoute(json::object(), {{"expired_signatures", {"stale"}}}),
    }));
    useCloud(*s);
    auto r =
        manager->UploadObjects(base::Context::Background(), session(), {cachePath, cookiePath});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("start profile sync upload: ")) << r.error().Text();
    // The error describes the attempt that ended the upload; the storage refusal from the first
    // attempt is not carried along.
    EXPECT_EQ(r.error().Text().find("ExpiredToken"), std::string::npos);
    // The configured delays would allow a third attempt, so a count of 2 shows that a refused
    // start is not retried.
    EXPECT_EQ(count(*s, "POST", "/api/v1/profiles/cacheSync/upload/start"), 2u);
  }
}

}  // namespace
}  // namespace lumrik::profilesync

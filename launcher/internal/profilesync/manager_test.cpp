// The session calls' retry rules, driven through the real cloud client against the
// cloud stand-in.
#include "launcher/internal/profilesync/manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log_capture.hpp"
#include "launcher/internal/profile/test_support.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profilesync {
namespace {

using nlohmann::json;
using profile::testsupport::Data;
using standin::Route;
using standin::Script;

constexpr const char* kID = "8d0e7a4c-2f7f-4f5e-9d4a-1c2b3d4e5f60";
const std::string kPrefix = "/api/v1/profiles/cacheSync";

// The failure sits only in the body: the HTTP status stays 200, so a test built on this proves the
// client reads the code and not the status. Doubled braces are fmt's escape for literal ones, so
// 30020 gives {"code":30020,"message":"code 30020","request_id":"r"}.
json serviceCode(int code) {
  return {
      {"status", 200},
      {"body", fmt::format(R"({{"code":{},"message":"code {}","request_id":"r"}})", code, code)}};
}

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<standin::CloudStandIn> cloud;
  std::unique_ptr<Manager> manager;
  base::LogCapture lines;

  void start(std::vector<json> routes) {
    cloud = standin::StartForTest(Script(std::move(routes)));
    ASSERT_TRUE(cloud);
    manager = NewManager(NewServiceControl(profile::testsupport::ServiceFor(*cloud)));
    // Short waits with the default shape: the count of waits is what the rules fix.
    manager->busyDelays = {Duration(1), Duration(1), Duration(1),
                           Duration(1), Duration(1), Duration(1)};
    // Two different waits, so a log line shows which one was taken and in what order. A list of n
    // waits allows n + 1 calls: three here, seven for the six busy waits.
    manager->finishDelays = {Duration(2), Duration(5)};
  }
  std::size_t calls(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : cloud->Requests()) n += r.path == path;
    return n;
  }
  // Leaves the user id and the user data directory unset; a test that needs the directory, such as
  // the cancel test, fills it in itself.
  Session session() {
    Session s;
    s.enabled = true;
    s.environmentID = kID;
    s.token = "tok";
    s.syncPolicy = "team";
    return s;
  }
  json committed(const std::string& cache, const std::string& cookie, bool ok = true,
                 std::string state = "committed") {
    return Data(
        {{"committed", ok}, {"state", state}, {"cache_etag", cache}, {"cookie_etag", cookie}});
  }
};

// Fixes the production delays, which the fixture overrides, and the two pure rules the retry loops
// rest on. No session call is made here, so a null control is enough.
TEST(ManagerDefaults, DelaysAndRules) {
  auto m = NewManager(nullptr);
  EXPECT_EQ(m->downloadTimeout, std::chrono::seconds(840));
  EXPECT_EQ(m->finishDelays, (std::vector<Duration>{Duration(200), Duration(500)}));
  // Each wait doubles the one before. A start that stays busy to the end therefore waits 15750 ms
  // in total, spread over seven calls.
  EXPECT_EQ(m->busyDelays, (std::vector<Duration>{Duration(250), Duration(500), Duration(1000),
                                                  Duration(2000), Duration(4000), Duration(8000)}));
  EXPECT_EQ(m->uploadDelays, (std::vector<Duration>{Duration(250), Duration(1000)}));
  EXPECT_EQ(m->transfer.Options().redirects, base::http::RedirectPolicy::kNone);
  EXPECT_EQ(m->transfer.Options().timeout, base::Clock::duration::zero());

  // The index counts from zero: 1 picks the second entry. An empty list gives no wait, and an
  // index past the end, 5 in a list of two, gives the first entry.
  EXPECT_EQ(RetryDelay({}, 3), Duration(0));
  EXPECT_EQ(RetryDelay({Duration(1), Duration(2)}, 1), Duration(2));
  EXPECT_EQ(RetryDelay({Duration(1), Duration(2)}, 5), Duration(1));

  // These codes rule out a retry even when the error has been wrapped, so the rule has to look
  // through the wrapping for the service code. The status does not decide: 409 is also what the
  // busy error below carries.
  for (int code : {10001, 30001, 30021, 30022, 30023}) {
    auto err = profile::MakeError(409, code, "no");
    EXPECT_FALSE(RetryCacheSyncOperation(base::Wrap(err, "wrapped"))) << code;
    EXPECT_FALSE(CacheSyncBusy(err));
  }
  // The rule is a list of exceptions: a code it does not know, or none at all (0), is retried.
  // Busy, 30020, is retryable too, and a plain error without any service code counts the same way.
  for (int code : {0, 30020, 30024, 40000})
    EXPECT_TRUE(RetryCacheSyncOperation(profile::MakeError(502, code, "x")));
  EXPECT_TRUE(RetryCacheSyncOperation(base::Error("transport")));
  EXPECT_TRUE(CacheSyncBusy(base::Wrap(profile::MakeError(409, 30020, "busy"), "start")));
}

// Of the retryable failures, a download start waits out just the busy one; an upload start, tested
// next, retries the others as well.
TEST_F(ManagerTest, DownloadStartWaitsOutBusyOnly) {
  start({Route("POST", kPrefix + "/download/start", {serviceCode(30020)})});
  auto r = manager->StartDownload(base::Context::Background(), kID);
  ASSERT_FALSE(r);
  EXPECT_EQ(profile::ErrorOf(r.error())->Code, 30020);
  EXPECT_EQ(calls(kPrefix + "/download/start"), 7u);
  // A retry line is written for each wait and a timing line for each call, so the seventh call has
  // a timing line but no retry line after it.
  EXPECT_EQ(lines.Count("operation=start_download_api event=retry"), 6u);
  EXPECT_EQ(lines.Count("operation=start_download_api attempt=7 elapsed_ms="), 1u);
  EXPECT_EQ(lines.Count("ok=false"), 7u);

  // Both failures would pass RetryCacheSyncOperation, so the single call shows that this start
  // asks the narrower busy question instead.
  for (json answer : {serviceCode(30024), json{{"status", 502}, {"body", "bad gateway"}}}) {
    start({Route("POST", kPrefix + "/download/start", {answer})});
    EXPECT_FALSE(manager->StartDownload(base::Context::Background(), kID));
    EXPECT_EQ(calls(kPrefix + "/download/start"), 1u);
  }

  // With no delays left even a busy answer is final: the list's length, not a separate counter,
  // limits the calls.
  start({Route("POST", kPrefix + "/download/start", {serviceCode(30020)})});
  manager->busyDelays.clear();
  EXPECT_FALSE(manager->StartDownload(base::Context::Background(), kID));
  EXPECT_EQ(calls(kPrefix + "/download/start"), 1u);
}

// Two different retryable failures, an HTTP 500 without a code and then 30024, are followed by
// success on the third call.
TEST_F(ManagerTest, UploadStartRetriesEveryRetryableFailure) {
  json ok = Data({{"state", "uploading"},
                  {"cache",
                   {{"object_key", "c"},
                    {"method", "PUT"},
                    {"upload_url", "https://s/c"},
                    {"upload_expired_time", 1}}},
                  {"cookie",
                   {{"object_key", "k"},
                    {"method", "PUT"},
                    {"upload_url", "https://s/k"},
                    {"upload_expired_time", 1}}}});
  start({Route("POST", kPrefix + "/upload/start",
               {{{"status", 500}, {"body", "oops"}}, serviceCode(30024), ok})});
  auto r = manager->StartUpload(base::Context::Background(), session());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Cache->UploadURL, "https://s/c");
  EXPECT_EQ(calls(kPrefix + "/upload/start"), 3u);
  // The attempt number is that of the call that just failed. A wait of 1 ms points to busyDelays:
  // the finish delays are 2 and 5 here, and uploadDelays keeps its much longer defaults.
  EXPECT_EQ(lines.Count("performance environment_id=\"" + std::string(kID) +
                        "\" operation=start_upload_api event=retry attempt=2 wait_ms=1"),
            1u);

  // 30022 is among the codes that are never retried, so the start gives up after one call although
  // waits remain.
  start({Route("POST", kPrefix + "/upload/start", {serviceCode(30022)})});
  EXPECT_FALSE(manager->StartUpload(base::Context::Background(), session()));
  EXPECT_EQ(calls(kPrefix + "/upload/start"), 1u);
}

TEST_F(ManagerTest, CommitRetriesThroughTheCloudClient) {
  const profile::CacheSyncUploadETags sent{"\"c1\"", "\"k1\""};
  struct Case {
    std::string name;
    std::vector<json> answers;
    std::string error;  // empty: committed
    std::size_t calls;
  };
  // The cloud client itself refuses an answer that does not commit (502, no code),
  // which the retry rule counts as retryable.
  const std::string refused =
      "finish profile sync upload: environment service returned invalid cache sync response: "
      "upload was not committed";
  // A case with fewer answers than calls repeats its last one. So "not committed" is refused three
  // times from one scripted answer, while "second call commits" stops at two calls because the
  // loop ends on the first success.
  const std::vector<Case> cases = {
      {"committed", {committed("\"c1\"", "\"k1\"")}, "", 1},
      {"second call commits", {serviceCode(30024), committed("\"c1\"", "\"k1\"")}, "", 2},
      {"not committed", {committed("\"c1\"", "\"k1\"", false)}, refused, 3},
      {"other cookie ETag", {committed("\"c1\"", "\"k2\"")}, refused, 3},
      {"never retried code",
       {serviceCode(30023)},
       "finish profile sync upload: environment service returned error code 30023",
       1},
      {"three failures",
       {{{"status", 500}, {"body", "a"}}, {{"status", 500}, {"body", "b"}}, serviceCode(30020)},
       "finish profile sync upload: environment service returned error code 30020",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone; the fixture's own would still hold the finish lines of the
    // earlier cases and spoil the counts.
    base::LogCapture caseLines;
    start({Route("POST", kPrefix + "/upload/finish", c.answers)});
    auto r = manager->FinishUpload(base::Context::Background(), session(), sent);
    EXPECT_EQ(calls(kPrefix + "/upload/finish"), c.calls);
    EXPECT_EQ(caseLines.Count("operation=finish_upload_api attempt="), c.calls);
    if (c.calls == 3) {
      // Waits of the two finish delays between the three calls.
      EXPECT_EQ(caseLines.Count("operation=finish_upload_api event=retry attempt=1 wait_ms=2"), 1u);
      EXPECT_EQ(caseLines.Count("operation=finish_upload_api event=retry attempt=2 wait_ms=5"), 1u);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    // The error is that of the last call: "three failures" ends with 30020 and reports that code,
    // not the two HTTP 500 answers before it.
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// A control that reports success whatever the answer held: the manager's own check of
// the commit still refuses it, after one call.
class answeringControl final : public ControlAPI {
 public:
  explicit answeringControl(profile::CacheSyncUploadFinish answer) : answer_(std::move(answer)) {}
  // Mutable because the interface's methods are const, yet the test has to see how often the
  // manager called.
  mutable int finishCalls = 0;
  base::Result<profile::CacheSyncCancel> CancelCacheSync(const base::Context&, std::string_view,
                                                         std::string_view) const override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<profile::CacheSyncState> FinishCacheSyncDownload(const base::Context&,
                                                                std::string_view,
                                                                std::string_view) const override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<profile::CacheSyncUploadFinish> FinishCacheSyncUpload(
      const base::Context&, std::string_view, std::string_view,
      const profile::CacheSyncUploadETags&) const override {
    ++finishCalls;
    return answer_;
  }
  base::Result<profile::CacheSyncDownloadStart> StartCacheSyncDownload(
      const base::Context&, std::string_view) const override {
    return base::Fail(base::Error("unused"));
  }
  base::Result<profile::CacheSyncUploadStart> StartCacheSyncUpload(
      const base::Context&, std::string_view, std::string_view, std::string_view) const override {
    return base::Fail(base::Error("unused"));
  }

 private:
  profile::CacheSyncUploadFinish answer_;
};

// Goes round the cloud client, whose own refusal would hide the manager's check. Each failing case
// breaks one condition: the flag, the state, the cookie ETag or the cache ETag.
TEST(ManagerCommit, OwnCheckOfASuccessfulAnswer) {
  // The sent cookie ETag is weak and the first answer's is strong, and that answer's cache ETag
  // has no quotes; normalising makes W/"k1" equal "k1", and c1 equal "c1".
  const profile::CacheSyncUploadETags sent{"\"c1\"", "W/\"k1\""};
  const std::vector<std::pair<profile::CacheSyncUploadFinish, bool>> cases = {
      {{true, "committed", "c1", "\"k1\""}, true},  // compared in normalised form
      {{false, "committed", "\"c1\"", "\"k1\""}, false},
      {{true, "editing", "\"c1\"", "\"k1\""}, false},
      {{true, "committed", "\"c1\"", "\"k2\""}, false},
      {{true, "committed", "", "\"k1\""}, false},
  };
  for (const auto& [answer, ok] : cases) {
    auto control = std::make_shared<answeringControl>(answer);
    auto m = NewManager(control);
    Session s;
    s.enabled = true;
    auto r = m->FinishUpload(base::Context::Background(), s, sent);
    EXPECT_EQ(r.has_value(), ok) << answer.State << " " << answer.CookieETag;
    if (!ok) {
      // The text lacks the cloud client's "invalid cache sync response" part, which shows that the
      // manager itself refused.
      EXPECT_EQ(r.error().Text(), "finish profile sync upload: upload was not committed");
    }
    // A refusal by the manager's own check is final, unlike the same refusal from the cloud
    // client, which is retried up to three calls.
    EXPECT_EQ(control->finishCalls, 1);
  }
}

TEST_F(ManagerTest, ContextEndingDuringAWaitReportsBoth) {
  start({Route("POST", kPrefix + "/download/start", {serviceCode(30020)})});
  // Long enough that the test can finish only if cancelling really interrupts the wait.
  manager->busyDelays = {std::chrono::hours(1)};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The caller goes away exactly when the wait begins (its line is written just before).
  auto r = [&] {
    // Lives inside the lambda so that the hook is gone before cancel goes out of scope and before
    // the assertions run.
    base::LogCapture cancelOnWait([&cancel](std::string_view line) {
      if (line.find("event=retry") != std::string_view::npos) cancel();
    });
    return manager->StartDownload(ctx, kID);
  }();
  ASSERT_FALSE(r);
  // Both causes must be in the text: the busy answer that led to the wait and the cancellation
  // that ended it. One alone would hide why the start failed or why it stopped trying.
  EXPECT_NE(r.error().Text().find("code 30020"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos) << r.error().Text();
  EXPECT_EQ(calls(kPrefix + "/download/start"), 1u);
}

TEST_F(ManagerTest, CancelAndBestEffortCancel) {
  testing::TempDir tmp;
  start({Route("POST", kPrefix + "/cancel",
               {serviceCode(30001), Data({{"cancelled", true}, {"state", "cancelled"}})})});
  Session s = session();
  s.userDataDir = (tmp.path() / "env").string();

  // An empty session and a disabled one have nothing to cancel in the cloud, so both succeed
  // without a request.
  EXPECT_TRUE(manager->Cancel(base::Context::Background(), Session{}));
  Session disabled = s;
  disabled.enabled = false;
  EXPECT_TRUE(manager->Cancel(base::Context::Background(), disabled));
  EXPECT_EQ(calls(kPrefix + "/cancel"), 0u);

  // The first answer is a refusal and the second a success. Two Cancel calls make two requests in
  // all, so Cancel does not retry by itself.
  auto r = manager->Cancel(base::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("cancel cache sync: ")) << r.error().Text();
  EXPECT_TRUE(manager->Cancel(base::Context::Background(), s));
  EXPECT_EQ(calls(kPrefix + "/cancel"), 2u);
  auto body = json::parse(cloud->Requests().back().body);
  EXPECT_EQ(body, json({{"uuid", kID}, {"sync_token", "tok"}}));

  // Without a control nothing is called, and the import clean-up still runs.
  Manager bare;
  EXPECT_EQ(bare.Cancel(base::Context::Background(), s).error().Text(),
            "cache sync control service is unavailable");

  // Best effort: a refusal is logged, never returned; an already ended caller does not matter.
  start({Route("POST", kPrefix + "/cancel", {serviceCode(30001)})});
  manager->CancelBestEffort(s);
  EXPECT_EQ(calls(kPrefix + "/cancel"), 1u);
  // The capture spans the whole test, so a count of one also shows that the refused Cancel above
  // wrote no such line; only the best-effort variant logs.
  EXPECT_EQ(lines.Count("profile synchronization failed environment_id=\"" + std::string(kID) +
                        "\" stage=cancel error="),
            1u);
  manager->CancelBestEffort(disabled);
  EXPECT_EQ(calls(kPrefix + "/cancel"), 1u);
}

}  // namespace
}  // namespace lumrik::profilesync

#include "launcher/internal/frontendbridge/signin.hpp"

#include <gtest/gtest.h>

#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::frontendbridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::JsonAnswer;
using standin::Route;
using standin::Script;

const APIError* asAPIError(const base::Error& e) { return e.As<APIError>(); }

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = standin::StartForTest();
    ASSERT_TRUE(cloud_);
    rt_.authToken = std::make_shared<AuthTokenStore>(credential::NewTokenStore("", nullptr));
    ASSERT_TRUE(rt_.authToken->Set("old-token", "old-user"));
  }
  // Installs a script with a single answer for the user lookup. The first test signs in twice on
  // one such script, so the answer has to serve more than one request.
  void Me(json answer) {
    cloud_->SetScript(Script({Route("GET", "/api/v1/auth/me", {std::move(answer)})}));
  }

  std::unique_ptr<standin::CloudStandIn> cloud_;
  std::string Header() const { return rt_.authToken->Snapshot().authorization; }
  std::string User() const { return rt_.authToken->UserID(); }
  // Points the runtime at the given cloud before signing in. The inner call needs its namespace,
  // because this member hides the free function of the same name.
  base::Result<> SignIn(const base::Context& ctx, std::string appURL, std::string_view token) {
    rt_.cfg.AppURL = std::move(appURL);
    return frontendbridge::SignIn(ctx, rt_, token);
  }
  RuntimeConfig rt_;
};

// The padded, lower-case "bearer" prefix is reduced to one standard header, and the padded user ID
// is trimmed. The recorded request must carry new-token, which shows that the lookup does not use
// the stored old-token.
TEST_F(SignInTest, AcceptedTokenReplacesTheIdentity) {
  Me(JsonAnswer(200, R"({"code":0,"data":{"uid":" new-user "}})"));
  auto r = SignIn(base::Context::Background(), cloud_->BaseURL(), "  bearer   new-token ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(User(), "new-user");
  EXPECT_EQ(Header(), "Bearer new-token");
  auto requests = cloud_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer new-token");

  // The bare word is a token of its own.
  ASSERT_TRUE(SignIn(base::Context::Background(), cloud_->BaseURL(), "bearer"));
  EXPECT_EQ(Header(), "Bearer bearer");
}

// Which failures sign the launcher out: only answers that settle the token is bad.
TEST_F(SignInTest, OnlyADefinitiveRefusalSignsOut) {
  struct Case {
    std::string name;
    json answer;
    bool signsOut;
    int status;  // of the answer's APIError
    int code;
    std::string message;
  };
  // Two cases share status 502 but end differently. "CON", a reserved device name on Windows, is a
  // user ID the launcher refuses itself, and that signs out. An empty ID is reported by the
  // profile lookup as its own error, and the old identity stays.
  const std::vector<Case> cases = {
      {"401", JsonAnswer(401, R"({"code":0,"request_id":"r1"})"), true, 401, 0,
       "environment service returned HTTP 401"},
      {"403 with a code", JsonAnswer(403, R"({"code":10003})"), true, 403, 10003,
       "environment service returned HTTP 403 with error code 10003"},
      {"device name as user", JsonAnswer(200, R"({"code":0,"data":{"uid":"CON"}})"), true, 502, 0,
       "backend returned an invalid user uid"},
      {"500", JsonAnswer(500, "{}"), false, 500, 0, "environment service returned HTTP 500"},
      {"503", JsonAnswer(503, "{}"), false, 503, 0, "environment service returned HTTP 503"},
      {"404", JsonAnswer(404, "{}"), false, 404, 0, "environment not found in environment service"},
      {"empty uid", JsonAnswer(200, R"({"code":0,"data":{"uid":""}})"), false, 502, 0,
       "environment service returned empty user uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the identity for each case, since the case before it may have cleared the store.
    ASSERT_TRUE(rt_.authToken->Set("old-token", "old-user"));
    Me(c.answer);
    auto r = SignIn(base::Context::Background(), cloud_->BaseURL(), "new-token");
    ASSERT_FALSE(r);
    const APIError* api = asAPIError(r.error());
    ASSERT_TRUE(api) << r.error().Text();
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code);
    EXPECT_EQ(api->message, c.message);
    EXPECT_EQ(rt_.authToken->HasToken(), !c.signsOut);
    if (!c.signsOut) {
      // HasToken alone would also be true if the refused token had been stored, so the value is
      // compared as well.
      EXPECT_EQ(Header(), "Bearer old-token");
    }
  }
}

TEST_F(SignInTest, UnreachableSlowOrCancelledCloudKeepsTheIdentity) {
  // The answer is held back for 5000 ms, far beyond the 200 ms deadline, so the time-out case ends
  // before a valid user could arrive.
  Me({{"status", 200}, {"body", R"({"code":0,"data":{"uid":"u"}})"}, {"delay_ms", 5000}});
  // The deadline runs from here, not from the start of its own case. Time spent on the first case
  // counts against it, which does not change the expected outcome.
  auto [timed, endTimed] = base::WithTimeout(base::Context::Background(), 200ms);
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    std::string name;
    base::Context ctx;
    std::string appURL;
  };
  const std::vector<Case> cases = {
      {"nobody listens", base::Context::Background(), "http://127.0.0.1:1"},
      {"time-out", timed, cloud_->BaseURL()},
      {"cancelled", cancelled, cloud_->BaseURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SignIn(c.ctx, c.appURL, "new-token");
    ASSERT_FALSE(r);
    EXPECT_EQ(Header(), "Bearer old-token");
    EXPECT_EQ(User(), "old-user");
  }
}

TEST_F(SignInTest, RefusalsWithoutTheCloud) {
  auto blank = SignIn(base::Context::Background(), cloud_->BaseURL(), " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "token is required");
  EXPECT_EQ(asAPIError(blank.error())->status, 400);
  EXPECT_TRUE(rt_.authToken->HasToken());
  // Proves that the blank token was refused before any request left the launcher.
  EXPECT_TRUE(cloud_->Requests().empty());

  // The cloud has to accept the token here, because the missing store is noticed after the lookup.
  // Otherwise the lookup's failure would be returned instead of the 503.
  Me(JsonAnswer(200, R"({"code":0,"data":{"uid":"u"}})"));
  RuntimeConfig noStoreRT;
  noStoreRT.cfg.AppURL = cloud_->BaseURL();
  auto noStore = frontendbridge::SignIn(base::Context::Background(), noStoreRT, "t");
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Text(), "launcher identity store is unavailable");
  EXPECT_EQ(asAPIError(noStore.error())->status, 503);

  ASSERT_TRUE(SignOut(rt_));
  EXPECT_FALSE(rt_.authToken->HasToken());
  // Signing out without a store is a success, unlike signing in.
  EXPECT_TRUE(SignOut(noStoreRT));
}

}  // namespace
}  // namespace lumrik::frontendbridge

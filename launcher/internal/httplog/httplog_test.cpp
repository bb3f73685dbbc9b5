/*
 * Sends recorded requests through Handler and compares the captured log lines with the expected
 * text. The fixture swaps the process's log output for one in memory and puts the old settings
 * back afterwards. Further tests cover the first-status rule, the cutting and redaction of marks,
 * the search through wrapped writers, and the duration format.
 */
#include "launcher/internal/httplog/httplog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

#include "base/http_recorder_test.hpp"
#include "base/log.hpp"
#include "launcher/internal/apiresponse/apiresponse.hpp"

namespace lumrik::httplog {
namespace {

using base::testsupport::MakeRequest;
using base::testsupport::ResponseRecorder;

// Collects log lines in memory. Each is copied, since the view is only lent for the call, and the
// lock covers writes from several threads.
class Lines final : public base::LogOutput {
 public:
  base::Result<> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class HttpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything is replaced, so TearDown can restore it. Without flags and prefix a
    // line starts directly with the message, which the comparisons from the first character rely
    // on.
    saved_ = base::CurrentLoggerSettings();
    base::SetLogOutput(out_);
    base::SetLogFlags(0);
    base::SetLogPrefix("");
  }
  void TearDown() override { base::RestoreLoggerSettings(saved_); }

  // Serves one request through Handler; the log lines it wrote.
  std::vector<std::string> Serve(base::HttpHandler h, ResponseRecorder& w,
                                 std::string target = "/fe-bridge/x%20y?token=1") {
    // The output is shared by all requests of a test, so it is emptied to return only this
    // request's lines.
    out_->lines.clear();
    auto req = MakeRequest("POST", std::move(target));
    try {
      // The padded component checks the trimming. Handler rethrows what the handler threw, so the
      // exception is swallowed here and the lines can still be returned.
      Handler("  frontend_bridge ", std::move(h))(req, w);
    } catch (const std::exception&) {
    }
    return out_->lines;
  }

  std::shared_ptr<Lines> out_ = std::make_shared<Lines>();
  base::LoggerSettings saved_;
};

// The line without its duration, which varies.
std::string WithoutDuration(const std::string& line) {
  // Searches from the end, because the duration is the last field and a logged text could contain
  // the same words.
  return line.substr(0, line.rfind(" duration="));
}

// Each case is a handler and the exact line it must cause. They cover the separate reasons for
// logging: an error status, marks, an exception and a failed flush, plus one success that must
// stay silent.
TEST_F(HttpLogTest, OneLinePerFailedRequest) {
  struct Case {
    const char* name;
    base::HttpHandler handler;
    std::string want;  // empty: nothing logged
  };
  // Expects the trimmed component and the decoded path, "%20" having become a space, with the
  // query and its token left out.
  const std::string head =
      "web API request failed component=frontend_bridge method=\"POST\" path=\"/fe-bridge/x y\" ";
  const Case cases[] = {
      {"plain 404", [](auto&, auto& w) { w.SetStatus(404); },
       head + "status=404 code=\"\" request_id=\"\" message=\"Not Found\" cause=\"\" "
              "write_error=\"\" panic=\"\" response_bytes=0"},
      {"201 unmarked",
       [](auto&, auto& w) {
         w.SetStatus(201);
         w.Write("ok");
       },
       ""},
      {"envelope",
       [](auto&, auto& w) {
         // The line is expected to show status=200 with code "10003", so it is the marks and not
         // an error status that get this request logged.
         apiresponse::Error(w, 403, 0, "origin not allowed", "rid");
         // The user info, query and fragment must vanish from the address, leaving host and path.
         MarkErrorCause(w, base::Error("dial http://u:p@h.example/a?k=v#f refused"));
       },
       head + "status=200 code=\"10003\" request_id=\"rid\" message=\"origin not allowed\" "
              "cause=\"dial http://h.example/a refused\" write_error=\"\" panic=\"\" "
              "response_bytes=65"},
      {"exception after 200",
       [](auto&, auto& w) {
         // These 7 bytes settle the status as 200. The exception that follows turns the logged
         // status into 500, while response_bytes stays 7.
         w.Write("partial");
         throw std::runtime_error("boom Authorization: Bearer abc");
       },
       head + "status=500 code=\"\" request_id=\"\" message=\"Internal Server Error\" cause=\"\" "
              "write_error=\"\" panic=\"boom Authorization: [REDACTED]\" response_bytes=7"},
      {"failed flush",
       [](auto&, auto& w) {
         // One byte is written and the flush then fails, so a line appears although the status is
         // 200.
         w.Write("x");
         (void)w.Flush();
       },
       head + "status=200 code=\"\" request_id=\"\" message=\"\" cause=\"\" "
              "write_error=\"write tcp: broken pipe\" panic=\"\" response_bytes=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    // Set for each case, yet it shows only where a flush happens; the other cases expect an empty
    // write_error.
    w.flush_error = base::Error("write tcp: broken pipe");
    auto lines = Serve(c.handler, w);
    if (c.want.empty()) {
      // The streamed front() is evaluated only if the check fails, which means that there is a
      // line to show.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutDuration(lines[0]), c.want);
    // The duration is checked by shape only: digits, one unit below a minute, then the line end.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( duration=\d[0-9.]*(µs|ms|s)\n$)")))
        << lines[0];
  }
}

TEST_F(HttpLogTest, OnlyTheFirstStatusCountsAndReachesTheServer) {
  ResponseRecorder w;
  auto lines = Serve(
      [](auto&, auto& w) {
        w.SetStatus(404);
        w.SetStatus(200);
        w.Write("x");
      },
      w);
  EXPECT_EQ(w.Status(), 404);
  // Neither the second SetStatus nor the Write that follows may pass another status on to the
  // server.
  EXPECT_EQ(w.status_calls, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" status=404 "), std::string::npos) << lines[0];
}

// The limit is 512 code points. A text of exactly 512 stays whole, and one of 600 is cut to 512
// with an ellipsis added.
TEST_F(HttpLogTest, MarksAreCutByCharactersAndRedacted) {
  struct Case {
    std::string message, want;
  };
  const std::string a512(512, 'a');
  std::string chinese, chinese512;
  // Each of these characters takes three bytes in UTF-8, so a cut that counted bytes would keep
  // far fewer than 512 of them.
  for (int i = 0; i < 600; ++i) chinese += "\u4e2d";
  for (int i = 0; i < 512; ++i) chinese512 += "\u4e2d";
  const Case cases[] = {
      {std::string(600, 'a'), a512 + "\u2026"},
      {a512, a512},
      {chinese, chinese512 + "\u2026"},
      {"api_key = 'se cret' failed", "api_key=[REDACTED] failed"},
      {"Set-Cookie: sid=1; Path=/", "Set-Cookie=[REDACTED]; Path=/"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto lines = Serve([&](auto&, auto& w) { MarkError(w, "c", c.message, "r"); }, w);
    ASSERT_EQ(lines.size(), 1u);
    // The surrounding quotes and spaces make this match the whole field, so leftover text after
    // the expected message fails the test.
    EXPECT_NE(lines[0].find(" message=\"" + c.want + "\" "), std::string::npos) << lines[0];
  }
}

// A layer that wraps the writer, as the CORS layer or a route's helper may.
class Layer final : public base::HttpResponseWriter, public WriterWrapper {
 public:
  explicit Layer(base::HttpResponseWriter& inner) : inner_(inner) {}
  void SetStatus(int s) override { inner_.SetStatus(s); }
  int Status() const override { return inner_.Status(); }
  void SetHeader(std::string_view n, std::string_view v) override { inner_.SetHeader(n, v); }
  void AddHeader(std::string_view n, std::string_view v) override { inner_.AddHeader(n, v); }
  std::optional<std::string> GetHeader(std::string_view n) const override {
    return inner_.GetHeader(n);
  }
  void Write(std::string_view d) override { inner_.Write(d); }
  base::Result<> Flush() override { return inner_.Flush(); }
  base::Result<> AcceptWebSocket(base::WebSocketHandler h) override {
    return inner_.AcceptWebSocket(std::move(h));
  }
  // The step findWriter follows; without it the search would end at this layer and the marks would
  // be dropped.
  base::HttpResponseWriter& Unwrap() override { return inner_; }

 private:
  base::HttpResponseWriter& inner_;
};

TEST_F(HttpLogTest, MarksFollowTheUnwrapChainForSixteenLayers) {
  // With 15 layers the record is the sixteenth writer examined and is found. With 16 the search
  // stops just before it, the mark is lost, and a plain 200 logs nothing.
  for (const auto& [depth, found] : {std::pair{1, true}, {15, true}, {16, false}}) {
    ResponseRecorder w;
    auto lines = Serve(
        [depth](auto&, base::HttpResponseWriter& w) {
          // Each layer refers to the one below, so the layers are held by pointer and keep their
          // addresses when the vector grows.
          std::vector<std::unique_ptr<Layer>> layers;
          base::HttpResponseWriter* at = &w;
          for (int i = 0; i < depth; ++i) {
            layers.push_back(std::make_unique<Layer>(*at));
            at = layers.back().get();
          }
          MarkError(*at, "10001", "marked", "r");
        },
        w);
    EXPECT_EQ(lines.size(), found ? 1u : 0u) << depth;
  }
}

// Calls the formatter directly, so 999ns appears unrounded, unlike in a log line. The cases touch
// each unit, dropped trailing zeros and the zero minutes and seconds after hours.
TEST(HttpLogDurationTest, GoStyleUnits) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},           {850us, "850\u00b5s"}, {1250us, "1.25ms"}, {2500ms, "2.5s"},
      {90250ms, "1m30.25s"}, {hours(2), "2h0m0s"},  {999ns, "999ns"},   {seconds(61), "1m1s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace lumrik::httplog

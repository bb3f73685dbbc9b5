/*
 * Drives traces through a tracer with a hand-moved clock and compares the captured log lines
 * exactly. Covered are the order of stage lines, elapsed times, success flags, quoting of the
 * environment id and numbering across threads.
 */
#include "launcher/internal/perflog/perflog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/log_capture.hpp"

namespace lumrik::perflog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A tracer whose lines are captured from the process logger and whose clock moves only
// when the test says so.
struct Recorder {
  base::LogCapture capture;
  std::chrono::steady_clock::time_point now{};
  // The clock reads this object's now through a captured pointer, so a Recorder must stay where it
  // was built; the tracer's deleted copy constructor rules out copies and moves.
  Tracer tracer{[this] { return now; }};
  std::vector<std::string> lines() const { return capture.Lines(); }
};

TEST(PerflogTest, StagesEndAsTheNextOpensAndTheErrorMarksTheLastOnes) {
  Recorder rec;
  Trace trace = rec.tracer.Start("env-1", op::kEnvironmentOpen);
  // The 1.999 ms pass before any stage is open, so they count only towards the operation.
  rec.now += 1999us;  // whole milliseconds, the remainder dropped
  trace.Stage(stage::kFetchConfig);
  rec.now += 5ms;
  trace.Stage(stage::kOpenConfig);
  rec.now += 10ms;
  trace.End(base::Error("refused"));
  const char* p = "performance trace=1 environment_id=\"env-1\" operation=environment_open";
  // The operation took 1.999 + 5 + 10 = 16.999 ms, logged as 16. Opening the second stage ended
  // the first with ok=true, and the error marks only the open stage and the operation.
  EXPECT_THAT(rec.lines(),
              ElementsAre(std::string(p) + " event=start",
                          std::string(p) + " stage=fetch_config event=start",
                          std::string(p) + " stage=fetch_config event=end elapsed_ms=5 ok=true",
                          std::string(p) + " stage=open_config event=start",
                          std::string(p) + " stage=open_config event=end elapsed_ms=10 ok=false",
                          std::string(p) + " event=end elapsed_ms=16 ok=false"));
}

TEST(PerflogTest, FinishedStagesEndOnceAndTracesAreNumberedInOrder) {
  Recorder rec;
  Trace first = rec.tracer.Start("", op::ProfileDownload(op::kObjectCache));
  first.Stage(stage::kHTTPRequest);
  rec.now += 3ms;
  // The failed result ends the stage with ok=false, yet End() without an error below still logs
  // the operation with ok=true.
  first.FinishStage(base::Result<int>(base::Fail(base::Error("timeout"))));
  first.FinishStage();  // nothing open: no line
  first.End();
  Trace second = rec.tracer.Start("e", op::kProfileUploadCleanup);
  second.End(base::Result<void>{});
  EXPECT_EQ(first.ID(), 1u);
  EXPECT_EQ(second.ID(), 2u);
  const char* p = "performance trace=1 environment_id=\"\" operation=profile_download_Cache";
  EXPECT_THAT(
      rec.lines(),
      ElementsAre(std::string(p) + " event=start",
                  std::string(p) + " stage=http_request event=start",
                  std::string(p) + " stage=http_request event=end elapsed_ms=3 ok=false",
                  std::string(p) + " event=end elapsed_ms=3 ok=true",
                  "performance trace=2 environment_id=\"e\" operation=profile_upload_cleanup "
                  "event=start",
                  "performance trace=2 environment_id=\"e\" operation=profile_upload_cleanup "
                  "event=end elapsed_ms=0 ok=true"));
}

TEST(PerflogTest, EnvironmentIDIsQuotedWithEscapes) {
  Recorder rec;
  // A trace dropped without End writes no end line, so each call here adds just its start line.
  rec.tracer.Start("a\"b\\", "op");
  // The explicit length builds the string from exactly three bytes, the last of which is not valid
  // UTF-8.
  rec.tracer.Start(std::string("\n\x01\xff", 3), "op");
  rec.tracer.Start("环境", "op");
  EXPECT_THAT(
      rec.lines(),
      ElementsAre(R"(performance trace=1 environment_id="a\"b\\" operation=op event=start)",
                  R"(performance trace=2 environment_id="\n\x01\xff" operation=op event=start)",
                  "performance trace=3 environment_id=\"环境\" operation=op event=start"));
}

TEST(PerflogTest, ConcurrentStartsGetDistinctNumbers) {
  Recorder rec;
  std::mutex mu;
  std::set<std::uint64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Start runs outside the lock so that the threads really compete for numbers; the mutex
        // guards only the set.
        std::uint64_t id = rec.tracer.Start("", "op").ID();
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 200 starts give 1600 distinct numbers; with 1 as the smallest and 1600 as the
  // largest, there can be no gap.
  EXPECT_EQ(ids.size(), 1600u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 1600u);
}

}  // namespace
}  // namespace lumrik::perflog

/*
 * Checks the logger's line format, its saved and restored settings, nested captures, and lines
 * logged by several threads at once. The logger's output, flags and prefix are shared by the whole
 * process, so a test that changes them takes a snapshot first and puts it back before it compares
 * results. In-memory outputs record or check what reaches them; the last test reads a real file
 * back instead.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log_capture.hpp"

namespace lumrik::base {
namespace {

using std::chrono::system_clock;

// Keeps lines in memory. The tests read `lines` without taking `mu`, which holds only because they
// log from a single thread.
class Capture final : public LogOutput {
 public:
  Result<> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// 2026-01-02 03:04:05.000042 UTC
system_clock::time_point Fixed() {
  // The 42 microseconds must print as .000042, which tests the zero padding to six digits.
  return system_clock::from_time_t(1767323045) + std::chrono::microseconds(42);
}

TEST(LogTest, LineFormat) {
  EXPECT_EQ(FormatLogLine("launcher[42] ", kLogDate | kLogTime | kLogMicroseconds | kLogUTC,
                          Fixed(), "starting"),
            "launcher[42] 2026/01/02 03:04:05.000042 starting\n");
  EXPECT_EQ(FormatLogLine("", kLogStandardFlags | kLogUTC, Fixed(), "msg\n"),
            "2026/01/02 03:04:05 msg\n")
      << "no second line feed";
  EXPECT_EQ(FormatLogLine("p ", 0, Fixed(), ""), "p \n");

  // The expected text is built with localtime_r, so the test passes in any time zone.
  // kLogMicroseconds must bring the whole time of day even without kLogTime.
  const std::time_t t = system_clock::to_time_t(Fixed());
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(FormatLogLine("", kLogDate | kLogMicroseconds, Fixed(), "x"),
            fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.000042 x\n", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec))
      << "local time unless asked for UTC";
}

TEST(LogTest, SettingsAreSavedAndRestored) {
  const LoggerSettings before = CurrentLoggerSettings();
  auto capture = std::make_shared<Capture>();
  SetLogOutput(capture);
  SetLogFlags(0);
  SetLogPrefix("launcher[7] ");
  Logf("value={} name={}", 3, "x");
  RestoreLoggerSettings(before);
  // Goes to the earlier output; if the restore failed, the capture would hold a second line.
  Log("after restore");
  ASSERT_EQ(capture->lines, std::vector<std::string>{"launcher[7] value=3 name=x\n"});
  const LoggerSettings after = CurrentLoggerSettings();
  EXPECT_EQ(after.output, before.output);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.prefix, before.prefix);
}

TEST(LogTest, CapturesSeeBareLinesNestAndRestoreTheLogger) {
  const LoggerSettings before = CurrentLoggerSettings();
  auto file = std::make_shared<Capture>();
  SetLogOutput(file);
  SetLogFlags(0);
  SetLogPrefix("launcher[7] ");
  {
    LogCapture outer;
    Log("one\n");
    // Declared before the inner capture, whose callback refers to it.
    std::vector<std::string> seen;
    {
      LogCapture inner([&seen](std::string_view line) { seen.emplace_back(line); });
      Logf("two {}", 2);
    }
    Log("three");
    EXPECT_EQ(seen, std::vector<std::string>{"two 2"});
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"one", "two 2", "three"}))
        << "no prefix, time or line feed; an inner capture's lines reach the outer one";
    // "two 2" and "three" contain a t, "one" does not.
    EXPECT_EQ(outer.Count("t"), 2u);
  }
  // The only line logged outside a capture, so it must be the only one in `file`.
  Log("after");
  EXPECT_EQ(file->lines, std::vector<std::string>{"launcher[7] after\n"});
  RestoreLoggerSettings(before);
}

// A line that meets a settings change on its way must still reach its output in that
// output's own format.
TEST(LogTest, LinesMatchTheOutputTheyReachWhileSettingsChange) {
  // Counts lines that lack its own prefix. Four threads may write at once, hence the atomics;
  // `prefix` stays unchanged after construction.
  struct Checked final : LogOutput {
    explicit Checked(std::string p) : prefix(std::move(p)) {}
    Result<> Write(std::string_view line) override {
      ++lines;
      if (!line.starts_with(prefix)) ++foreign;
      return Ok();
    }
    std::string prefix;
    std::atomic<int> lines{0}, foreign{0};
  };
  const LoggerSettings before = CurrentLoggerSettings();
  auto a = std::make_shared<Checked>("a ");
  auto b = std::make_shared<Checked>("b ");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) Log("line");
    });
  // Each output gets lines before the next change, so that changes meet lines in flight.
  auto switchTo = [](const std::shared_ptr<Checked>& out, unsigned flags) {
    const int seen = out->lines;
    // Output, flags and prefix change in one call. With separate setters, a line logged between
    // two of them could carry a's prefix to b.
    RestoreLoggerSettings({out, flags, out->prefix});
    while (out->lines == seen) std::this_thread::yield();
  };
  for (int i = 0; i < 200; ++i) {
    switchTo(a, 0);
    switchTo(b, kLogTime);
  }
  stop = true;
  // Joined before the restore, so no thread logs to the earlier output and both counters are
  // final.
  for (auto& th : threads) th.join();
  RestoreLoggerSettings(before);
  EXPECT_EQ(a->foreign, 0);
  EXPECT_EQ(b->foreign, 0);
}

TEST(LogTest, ConcurrentLinesReachAnAppendedFileWhole) {
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("log_test_{}.log", ::getpid());
  // Two descriptors on one file stand for two processes appending to the day's log.
  const int fd1 = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // No O_CREAT, as the first open has made the file. O_APPEND puts each write at the current end,
  // so neither descriptor overwrites the other's lines.
  const int fd2 = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  const LoggerSettings before = CurrentLoggerSettings();
  SetLogOutput(FdLogOutput(fd1));
  SetLogFlags(kLogDate | kLogMicroseconds);
  SetLogPrefix("launcher[1] ");
  // A long, known tail: a line cut short or mixed with another fails the ends_with check below.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Logf("thread={} i={} {}", t, i, filler);
    });
  }
  // Written past the logger, so these lines have no prefix or time and bring their own line feed.
  auto other = FdLogOutput(fd2);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(other->Write(fmt::format("other i={} {}\n", i, filler)));
  for (auto& th : threads) th.join();
  RestoreLoggerSettings(before);
  ::close(fd1);
  ::close(fd2);

  std::ifstream in(path);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.ends_with(filler)) << line.substr(0, 80);
    if (line.starts_with("other ")) continue;
    ASSERT_TRUE(line.starts_with("launcher[1] ")) << line.substr(0, 80);
    // Cutting off the prefix and time leaves the thread and index, so a repeated line would shrink
    // the set: 1800 lines in all, 1600 of them distinct logger lines.
    seen.insert(line.substr(line.find("thread=")));
  }
  EXPECT_EQ(count, 8 * 200 + 200);
  EXPECT_EQ(seen.size(), 8u * 200u);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace lumrik::base

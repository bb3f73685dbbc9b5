#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "launcher/internal/environment/environment.hpp"

namespace lumrik::environment {
namespace {

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Recorder {
  std::mutex mu;
  std::vector<Status> events;
  StatusPublisher publisher() {
    return [this](const Status& s) {
      std::lock_guard lock(mu);
      events.push_back(s);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

std::string Text(const base::Result<std::uint64_t>& r) { return r ? "" : r.error().Text(); }

TEST(StoreTest, RefusalsAndTheirStatuses) {
  Recorder rec;
  Store store(rec.publisher());
  auto op = store.BeginStart({.EnvironmentID = kID});
  ASSERT_TRUE(op);
  struct Case {
    const char* what;
    base::Result<std::uint64_t> got;
    std::string text;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"start while starting", store.BeginStart({.EnvironmentID = kID}),
                   "environment operation is in progress", 409});
  cases.push_back({"cookie reservation while starting", store.BeginMaintenance(kID),
                   "environment operation is in progress", 409});
  auto stopStarting = store.BeginStop(kID);
  ASSERT_FALSE(stopStarting);
  EXPECT_EQ(StateError(stopStarting.error()).As<Error>()->Status, 409);
  ASSERT_TRUE(store.SetRunningForOperation(*op, {.EnvironmentID = kID}, nullptr));
  // Two spellings of one UUID are one environment.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  cases.push_back({"start of the other spelling while running",
                   store.BeginStart({.EnvironmentID = upper}), "environment is already running",
                   409});
  auto stopNoProcess = store.BeginStop(upper);
  ASSERT_FALSE(stopNoProcess);
  EXPECT_EQ(stopNoProcess.error().Text(), "environment is not running");
  EXPECT_EQ(StateError(stopNoProcess.error()).As<Error>()->Status, 404);
  EXPECT_TRUE(store.FinishOperation(*op, {.EnvironmentID = kID, .State = "stopped"}));

  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  auto held = store.BeginMaintenance(other);
  ASSERT_TRUE(held);
  cases.push_back({"start under a cookie reservation", store.BeginStart({.EnvironmentID = other}),
                   "environment operation is in progress", 409});
  cases.push_back({"second reservation", store.BeginMaintenance(other),
                   "environment operation is in progress", 409});
  EXPECT_FALSE(store.FinishMaintenance(other, 0));
  EXPECT_FALSE(store.FinishMaintenance(other, *held + 1));
  EXPECT_TRUE(store.FinishMaintenance(other, *held));
  store.BeginShutdown();
  cases.push_back({"start after shutdown began", store.BeginStart({.EnvironmentID = other}),
                   "environment runtime is shutting down", 503});
  cases.push_back({"reservation after shutdown began", store.BeginMaintenance(other),
                   "environment runtime is shutting down", 503});
  for (auto& c : cases) {
    EXPECT_EQ(Text(c.got), c.text) << c.what;
    if (!c.got) {
      auto e = StateError(c.got.error());
      ASSERT_TRUE(e.As<Error>()) << c.what;
      EXPECT_EQ(e.As<Error>()->Status, c.status) << c.what;
      EXPECT_EQ(e.Text(), c.text) << c.what;
    }
  }
  EXPECT_TRUE(StateError(ErrNotRunning).Is(ErrNotRunning)) << "the refusal stays the cause";
  EXPECT_FALSE(StateError(base::Error("other")).As<Error>());
}

TEST(StoreTest, AnOldCycleChangesNothing) {
  Recorder rec;
  Store store(rec.publisher());
  auto first = store.BeginStart({.EnvironmentID = kID, .UserDataDir = "/d"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(store.SetStartingUserDataDirForOperation(*first, kID, "/d"));
  EXPECT_EQ(rec.size(), 1u) << "the same directory publishes nothing";
  ASSERT_TRUE(store.FailStart(*first, {.EnvironmentID = kID, .ExitError = "browser start failed"}));
  auto second = store.BeginStart({.EnvironmentID = kID, .PID = 9, .ExitError = "x"});
  ASSERT_TRUE(second);
  EXPECT_EQ(store.Get(kID)->PID, 0) << "a new cycle begins clean";
  EXPECT_EQ(store.Get(kID)->ExitError, "");
  const auto before = rec.size();
  EXPECT_FALSE(store.SetRunningForOperation(*first, {.EnvironmentID = kID}, nullptr));
  EXPECT_FALSE(store.FailStart(*first, {.EnvironmentID = kID}));
  EXPECT_FALSE(store.FinishOperation(*first, {.EnvironmentID = kID, .State = "stopped"}));
  EXPECT_FALSE(store.MarkStoppingForOperation(*first, kID).owned);
  EXPECT_FALSE(store.RestoreRunning(*first, {.EnvironmentID = kID}));
  EXPECT_FALSE(store.SetStartingUserDataDirForOperation(*first, kID, "/e"));
  EXPECT_EQ(rec.size(), before);
  EXPECT_EQ(store.Get(kID)->State, "starting");
}

// Many tasks change many environments at once; the publisher, slow on purpose, must see
// each environment's cycle in the order it was made, one call at a time.
TEST(StoreTest, PublicationFollowsTheOrderOfChanges) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> seen;
  Store store([&](const Status& s) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      seen[s.EnvironmentID].push_back(s.State);
    }
    inside.fetch_sub(1);
  });
  constexpr int kEnvironments = 16, kCycles = 20;
  std::vector<std::thread> threads;
  for (int e = 0; e < kEnvironments; ++e) {
    threads.emplace_back([&, e] {
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", e);
      for (int c = 0; c < kCycles; ++c) {
        auto op = store.BeginStart({.EnvironmentID = id});
        ASSERT_TRUE(op);
        ASSERT_TRUE(store.SetRunningForOperation(*op, {.EnvironmentID = id}, nullptr));
        ASSERT_TRUE(store.MarkStoppingForOperation(*op, id).owned);
        ASSERT_TRUE(store.RestoreRunning(*op, {.EnvironmentID = id}));
        ASSERT_TRUE(store.FinishOperation(*op, {.EnvironmentID = id, .State = "stopped"}));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  const std::vector<std::string> cycle = {"starting", "running", "stopping", "running", "stopped"};
  ASSERT_EQ(seen.size(), std::size_t(kEnvironments));
  for (const auto& [id, states] : seen) {
    ASSERT_EQ(states.size(), cycle.size() * kCycles) << id;
    for (std::size_t i = 0; i < states.size(); ++i)
      ASSERT_EQ(states[i], cycle[i % cycle.size()]) << id << " at " << i;
  }
}

TEST(StoreTest, RecordsAsJSON) {
  Store store;
  EXPECT_EQ(base::json::Encode(base::json::ToJson(store.Snapshot())), "[]");

  profile::ProxyConfig proxy{"socks", "10.0.0.2", 1080, "alice", "secret"};
  portvane::ProxyChannel channel{"c", "127.0.0.1", 40001};
  Status s{.EnvironmentID = kID,
           .State = "running",
           .UserDataDir = "/u",
           .PID = 42,
           .Proxy = ProxyStatusFrom(proxy, channel),
           .StartedAt = FormatTime(std::chrono::system_clock::time_point(
               std::chrono::seconds(1767000000) + std::chrono::milliseconds(120)))};
  EXPECT_EQ(base::json::EncodeRecord(s),
            R"({"environment_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"running",)"
            R"("user_data_dir":"/u","pid":42,"proxy":{"enabled":true,"type":"socks",)"
            R"("host":"10.0.0.2","port":1080,"local_host":"127.0.0.1","local_port":40001},)"
            R"("started_at":"2025-12-29T09:20:00.12Z"})");
  EXPECT_FALSE(ProxyStatusFrom(std::nullopt, channel));
  EXPECT_EQ(base::json::EncodeRecord(*ProxyStatusFrom(proxy, std::nullopt)),
            R"({"enabled":true,"type":"socks","host":"10.0.0.2","port":1080})");

  const std::pair<std::chrono::nanoseconds, const char*> times[] = {
      {std::chrono::seconds(0), "1970-01-01T00:00:00Z"},
      {std::chrono::nanoseconds(1), "1970-01-01T00:00:00.000000001Z"},
      {std::chrono::milliseconds(1500), "1970-01-01T00:00:01.5Z"},
  };
  for (const auto& [since, want] : times)
    EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(since))),
              want);
}

}  // namespace
}  // namespace lumrik::environment

// A world for environment tests: the Chromium stand-in behind the real environment
// start, a Store whose publisher keeps every event, the trace lines, and the bridge's
// adapters in their simplest form.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log_capture.hpp"
#include "launcher/internal/browser/testing_chrome.hpp"
#include "launcher/internal/environment/environment.hpp"
#include "launcher/internal/perflog/perflog.hpp"

namespace lumrik::environment::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kUser = "user-7";

inline std::string TextOf(const base::Error& e) { return e.Text(); }
template <class T>
std::string TextOf(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}
template <class T>
int StatusOf(const base::Result<T>& r) {
  if (r) return 0;
  const Error* e = r.error().template As<Error>();
  return e ? e->Status : -1;
}

class World : public ::testing::Test {
 protected:
  World() {
    store = std::make_shared<Store>([this](const Status& s) {
      std::lock_guard lock(mu_);
      events_.push_back(s);
      cv_.notify_all();
    });
    dataDir = (chrome.dir() / "data").string();
  }
  ~World() override {
    // Every browser this test started ends before the Store joins its watchers.
    for (const auto& p : store->RegisteredProcesses()) (void)p->Stop();
    store.reset();
  }

  // The bridge's adapters, reduced to what the open needs; the browser is the stand-in.
  Dependencies Deps(const std::string& mode = "run", const std::string& scenario = "{}") {
    auto launcher = Launcher(mode, scenario);
    Dependencies d;
    d.Store = store;
    d.DataDir = dataDir;
    d.BrowserArgs = {"--mute-audio"};
    d.CreateProxy = [](const base::Context&, std::string_view,
                       const std::optional<profile::ProxyConfig>&) -> base::Result<Channel> {
      return Channel{};
    };
    d.PrepareConfig = [](const base::Context&, profile::BrowserLaunchConfig c, const Channel&) {
      return base::Result<profile::BrowserLaunchConfig>(std::move(c));
    };
    d.AppendLangArgs = [](std::vector<std::string> args, const profile::BrowserEnvironmentConfig&) {
      args.push_back("--lang=en-US");
      return base::Result<std::vector<std::string>>(std::move(args));
    };
    d.BuildConfig = [](const profile::BrowserLaunchConfig& c) {
      return base::Result<std::string>(R"({"uuid":")" + c.Profile.UUID + R"("})");
    };
    d.StartEnvironment = [this, launcher](const base::Context& ctx,
                                          const std::vector<std::string>& args,
                                          const std::string& config) {
      auto started = browser::StartEnvironment(ctx, launcher.get(), args, config);
      if (started.process) started.process->SetGracefulCloseTimeout(closeTimeout);
      return started;
    };
    return d;
  }
  // Each service its own launcher, so that stand-ins of different modes run side by side.
  std::shared_ptr<browser::ChromiumLauncher> Launcher(const std::string& mode,
                                                      const std::string& scenario) const {
    auto launcher = std::make_shared<browser::ChromiumLauncher>();
    launcher->Executable = chrome.path();
    launcher->Environment = chrome.Environment(mode);
    launcher->Environment["LUMRIK_FAKE_CHROME_SCENARIO"] = scenario;
    return launcher;
  }
  static Service Make(Dependencies d) {
    auto svc = NewService(std::move(d));
    if (!svc) throw std::runtime_error(svc.error().Text());
    return *svc;
  }
  static profile::BrowserLaunchConfig Launch(const std::string& id = kID,
                                             std::optional<profile::ProxyConfig> proxy = {}) {
    profile::BrowserLaunchConfig c;
    c.Profile.UUID = id;
    c.Profile.Name = "Shop";
    c.Profile.Proxy = std::move(proxy);
    c.UserID = kUser;
    return c;
  }

  std::vector<Status> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The states published for an environment, in order.
  std::vector<std::string> States(const std::string& id = kID) {
    std::vector<std::string> out;
    for (const auto& s : Events())
      if (s.EnvironmentID == CanonicalID(id)) out.push_back(s.State);
    return out;
  }
  // Waits (60 s at most: reached only when something broke) for a published state.
  Status WaitFor(const std::string& id, std::string_view state, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Status> found;
    cv_.wait_for(lock, 60s, [&] {
      for (std::size_t i = from; i < events_.size(); ++i)
        if (events_[i].EnvironmentID == CanonicalID(id) && events_[i].State == state)
          found = events_[i];
      return found.has_value();
    });
    if (!found) {
      std::string seen;
      for (const auto& s : events_)
        if (s.EnvironmentID == CanonicalID(id)) seen += " " + s.State + "(" + s.ExitError + ")";
      throw std::runtime_error("no " + std::string(state) + " event for " + id + ":" + seen);
    }
    return *found;
  }
  // The stages an operation's traces opened, in order.
  std::vector<std::string> Stages(std::string_view operation) {
    std::vector<std::string> out;
    const std::string key = " operation=" + std::string(operation) + " stage=";
    for (const auto& l : lines_.Lines()) {
      auto at = l.find(key);
      if (at == std::string::npos || !l.ends_with(" event=start")) continue;
      auto name = l.substr(at + key.size());
      out.push_back(name.substr(0, name.find(' ')));
    }
    return out;
  }
  std::vector<std::string> TraceEnds(std::string_view operation) {
    std::vector<std::string> out;
    for (const auto& l : lines_.Lines())
      if (l.find(" operation=" + std::string(operation) + " event=end") != std::string::npos)
        out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  }

  browser::testing_chrome::FakeChrome chrome;
  std::chrono::milliseconds closeTimeout = browser::kGracefulCloseTimeout;
  std::shared_ptr<Store> store;
  std::string dataDir;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> events_;
  base::LogCapture lines_;
};

}  // namespace lumrik::environment::testing

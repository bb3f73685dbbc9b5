#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "base/url.hpp"
#include "launcher/internal/browser/browser.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser {

void FocusWindowForProcess(int pid, std::chrono::milliseconds limit) {
  platform::AllowSetForegroundWindow(pid);
  platform::AllowSetForegroundWindow(platform::kAnyProcess);
  const auto deadline = base::Clock::now() + limit;
  for (;;) {
    const auto now = base::Clock::now();
    if (now >= deadline) return;
    if (auto window = platform::FindTopLevelWindowByPID(pid)) {
      platform::FocusWindow(*window);
      return;
    }
    std::this_thread::sleep_for(
        std::min<base::Clock::duration>(kFocusPollInterval, deadline - now));
  }
}

namespace {

base::Result<std::string> validatedExternalURL(std::string_view address) {
  if (address.find('\0') != std::string_view::npos)
    return base::Fail(base::Error("invalid argument"));
  // The shell would take anything else for a file or a command line.
  if (std::any_of(address.begin(), address.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return base::Fail(base::Error("external URL must not contain blanks or control characters"));
  auto parsed = base::url::Parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->Hostname().empty() || !parsed->opaque.empty())
    return base::Fail(base::Error("external URL must be an absolute HTTP or HTTPS address"));
  return parsed->String();
}

}  // namespace

struct ExternalPageOpener::Tasks {
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu;
  std::list<task> running;
  // Ended when the opener goes: the held processes are let go.
  std::pair<base::Context, base::Canceler> scope = base::WithCancel(base::Context::Background());
};

ExternalPageOpener::ExternalPageOpener() : tasks_(std::make_unique<Tasks>()) {}

ExternalPageOpener::~ExternalPageOpener() {
  tasks_->scope.second();
  std::list<Tasks::task> running;
  {
    std::lock_guard lock(tasks_->mu);
    running.swap(tasks_->running);
  }
  for (auto& t : running) t.thread.join();
}

base::Result<> ExternalPageOpener::Open(std::string_view address) {
  const std::string url = LUMRIK_TRY(validatedExternalURL(address));
  auto opened = LUMRIK_TRY(platform::ShellOpen(url));
  if (!opened || opened->PID() == 0) return base::Ok();
  std::lock_guard lock(tasks_->mu);
  for (auto it = tasks_->running.begin(); it != tasks_->running.end();) {
    if (!it->finished->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_->running.erase(it);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread focus([process = std::shared_ptr<platform::ShellProcess>(std::move(opened)),
                     ctx = tasks_->scope.first, finished] {
    FocusWindowForProcess(process->PID(), kExternalPageFocusTimeout);
    process->Release(ctx);
    finished->store(true);
  });
  tasks_->running.push_back({std::move(focus), std::move(finished)});
  return base::Ok();
}

base::Result<> OpenExternalURL(std::string_view address) {
  static ExternalPageOpener opener;
  return opener.Open(address);
}

}  // namespace lumrik::browser

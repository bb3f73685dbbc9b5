// POSIX stand-ins: windows live on our desktop file (see desktop.hpp), and the default
// browser is the program named by LUMRIK_DEFAULT_BROWSER, else xdg-open.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.hpp"
#include "launcher/internal/browser/desktop/desktop.hpp"
#include "launcher/internal/browser/platform.hpp"

namespace lumrik::browser::platform {

// The desktop stand-in has no foreground lock to lift.
void AllowSetForegroundWindow(int) {}

// An empty path, a failed read and a missing window all give nullopt, so callers can't tell them
// apart. With several matches the first in the list wins, which is the one toFront raised last.
std::optional<WindowHandle> FindTopLevelWindowByPID(int pid) {
  const std::string path = desktop::Path();
  if (path.empty()) return std::nullopt;
  auto state = desktop::Read(path);
  if (!state) return std::nullopt;
  for (const auto& w : state->Windows)
    if (w.Visible && w.Owner == 0 && w.PID == pid) return w.Handle;
  return std::nullopt;
}

namespace {

desktop::Window* find(desktop::State& s, WindowHandle handle) {
  for (auto& w : s.Windows)
    if (w.Handle == handle) return &w;
  return nullptr;
}

// Reorders the list by value: with handles 1, 2, 3, raising 3 gives 3, 1, 2. Pointers obtained
// from find before this call must not be used after it, since erase and insert shift the elements.
// An unknown handle changes nothing.
void toFront(desktop::State& s, WindowHandle handle) {
  auto it = std::find_if(s.Windows.begin(), s.Windows.end(),
                         [&](const desktop::Window& w) { return w.Handle == handle; });
  if (it == s.Windows.end()) return;
  desktop::Window w = *it;
  s.Windows.erase(it);
  s.Windows.insert(s.Windows.begin(), w);
}

}  // namespace

// The same steps as on Windows, each its own change of the desktop.
void FocusWindow(WindowHandle handle) {
  const std::string path = desktop::Path();
  if (path.empty()) return;
  const auto current = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  std::vector<desktop::Attachment> attached;
  (void)desktop::Update(path, [&](desktop::State& s) {
    const desktop::Window* target = find(s, handle);
    // With the window gone, attached stays empty and the later updates find nothing to change, so
    // the foreground stays as it was.
    if (!target) return;
    std::uint64_t foreground = 0;
    if (const desktop::Window* g = find(s, s.Foreground)) foreground = g->Thread;
    // Thread 0 stands for no foreground window, and pairs with it are dropped, as are pairs of a
    // thread with itself. With current 10 and both target and foreground 20, the pair 10 to 20 is
    // recorded twice and 20 to 20 is left out.
    const std::pair<std::uint64_t, std::uint64_t> pairs[] = {
        {current, target->Thread}, {current, foreground}, {foreground, target->Thread}};
    for (auto [from, to] : pairs)
      if (from != 0 && to != 0 && from != to) attached.push_back({from, to});
    s.Attached.insert(s.Attached.end(), attached.begin(), attached.end());
  });
  (void)desktop::Update(path, [&](desktop::State& s) {
    if (auto* w = find(s, handle); w && w->Minimized) w->Minimized = false;
  });
  (void)desktop::Update(path, [&](desktop::State& s) {
    if (auto* w = find(s, handle)) w->Topmost = true;
    toFront(s, handle);
  });
  (void)desktop::Update(path, [&](desktop::State& s) {
    // Clearing the flag leaves the window at the front of the list, where the previous update put
    // it.
    if (auto* w = find(s, handle)) w->Topmost = false;
  });
  (void)desktop::Update(path, [&](desktop::State& s) {
    toFront(s, handle);
    // Checked again because each update works on the state of that moment, and the window may have
    // gone since the last one.
    if (find(s, handle)) s.Foreground = handle;
  });
  (void)desktop::Update(path, [&](desktop::State& s) {
    // Removes one equal entry for each attachment recorded above, so a pair added twice is removed
    // twice, and an equal pair that was there before still has its entry afterwards.
    for (const auto& a : attached) {
      auto it = std::find(s.Attached.begin(), s.Attached.end(), a);
      if (it != s.Attached.end()) s.Attached.erase(it);
    }
  });
}

namespace {

// A non-empty LUMRIK_DEFAULT_BROWSER is returned unchecked. An unset PATH falls back to two
// standard directories, but a PATH set to nothing skips the loop and gives the bare name.
std::string defaultBrowserProgram() {
  if (const char* named = std::getenv("LUMRIK_DEFAULT_BROWSER"); named && *named) return named;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    // Without a colon the count is npos, so substr takes the whole remainder. "/a::/b" yields
    // "/a", an empty entry that is skipped, and "/b".
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = (std::filesystem::path(dir) / "xdg-open").string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "xdg-open";
}

// Owns the started program for as long as the caller keeps the object. Release waits for the child
// under the given context and drops the result, so a failing browser program goes unreported here.
class childProcess final : public ShellProcess {
 public:
  explicit childProcess(std::unique_ptr<base::Process> child) : child_(std::move(child)) {}
  int PID() const override { return child_->Pid(); }
  void Release(const base::Context& ctx) override { (void)child_->Wait(ctx); }

 private:
  std::unique_ptr<base::Process> child_;
};

}  // namespace

base::Result<std::unique_ptr<ShellProcess>> ShellOpen(const std::string& address) {
  base::ProcessOptions options;
  options.path = defaultBrowserProgram();
  options.args = {address};
  auto child = base::Process::Start(options);
  if (!child) return base::Fail(base::Wrap(child.error(), "open external URL"));
  return std::unique_ptr<ShellProcess>(std::make_unique<childProcess>(std::move(*child)));
}

}  // namespace lumrik::browser::platform

// The update probe: the update side starts the launcher with LUMRIK_UPDATE_PROBE=1 to
// prove a freshly installed Chromium build before trusting it. The build must have the
// wanted file version, run a page's script headless as a control window and as an
// environment browser, take its configuration and plugin manifest over the pipe, and
// consume the cookie import file. Success writes the health marker file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::configipc {
class Server;
}

namespace lumrik::app {

inline constexpr std::size_t kProbeOutputLimit = 1048576;
inline constexpr std::chrono::milliseconds kProbeDeadline{50000};
// How long the output of an exited browser may stay open (a helper it left behind).
inline constexpr std::chrono::milliseconds kProbeOutputCloseWait{3000};
inline constexpr std::string_view kProbeEnvironmentUUID = "00000000-0000-4000-8000-000000000001";

struct UpdateProbeOptions {
  std::string healthFile;      // LUMRIK_UPDATE_HEALTH_FILE as given
  std::string browserVersion;  // LUMRIK_UPDATE_BROWSER_VERSION as given
  std::chrono::milliseconds deadline = kProbeDeadline;
  std::chrono::milliseconds portvaneStart{10000};
  std::chrono::milliseconds portvaneStop{3000};
};

base::Result<> RunUpdateProbe(const runtimepaths::Paths& paths, const UpdateProbeOptions& options);

// The browser's standard output, kept whole up to the limit; a write that would pass it
// is refused and stores nothing.
class BoundedProbeOutput {
 public:
  explicit BoundedProbeOutput(std::size_t limit = kProbeOutputLimit) : limit_(limit) {}
  base::Result<std::size_t> Write(std::string_view bytes);
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::string data_;
};

// The probe's switch list for one run; with an endpoint the run is an environment's.
std::vector<std::string> ProbeChromiumArgs(const std::filesystem::path& user_data_dir,
                                           std::string_view page_address,
                                           std::string_view endpoint);

// One headless run of the browser on the marker page, bounded by deadline, and its checks.
base::Result<> ProbeChromium(const base::Context& deadline, const std::filesystem::path& executable,
                             const std::filesystem::path& user_data_dir,
                             std::string_view page_address, std::string_view marker,
                             configipc::Server* pipe);

// The probe's browser opens no window the user sees.
void ConfigureProbeCommand(base::ProcessOptions& options);

namespace platform {
// The pipe that carries a child's standard output to the launcher.
class ProbeOutputPipe {
 public:
  static base::Result<std::unique_ptr<ProbeOutputPipe>> Open();
  ~ProbeOutputPipe();
  ProbeOutputPipe(const ProbeOutputPipe&) = delete;
  ProbeOutputPipe& operator=(const ProbeOutputPipe&) = delete;

  // The child's end, as Process::StartWithOutput takes it.
  int ChildEnd() const;
  // Once the child holds its copy: the stream then ends when the child's side closes.
  void CloseChildEnd();
  // Copies the stream into out until it ends, out refuses a write, or stop ends; the
  // reading end is closed then, so a writer still running is not left blocked. Gives
  // the refused write's error.
  std::optional<base::Error> CopyTo(BoundedProbeOutput& out, const base::Context& stop);

  struct Impl;

 private:
  explicit ProbeOutputPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
}  // namespace platform

}  // namespace lumrik::app

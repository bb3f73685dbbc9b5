/*
 * Runs the browser twice on a local page whose script writes a random marker, and looks for that
 * marker in the dumped DOM. RunUpdateProbe sets up a scratch directory, a gateway, the page server
 * and one deadline for both runs; ProbeChromium starts the browser, collects its output on a
 * second thread and judges the run. The environment run must also apply a manifest over the pipe
 * and use up a cookie import file. The first failure returns at once, Cleanups undoes the set-up,
 * and the health marker is signalled only after every check has passed.
 */
#include "launcher/internal/app/probe.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/http_server.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/browserprivilege/browserprivilege.hpp"
#include "internal/updatepayload/updatepayload.hpp"
#include "launcher/internal/app/controlwindow.hpp"
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/browser/configipc/configipc.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"

namespace lumrik::app {

namespace fs = std::filesystem;
using base::PathFromUTF8;
using base::PathToUTF8;

namespace {

// Clean-ups run in reverse order of registration when the probe ends, however it ends.
class Cleanups {
 public:
  Cleanups() = default;
  // A copy would run the same steps a second time.
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    while (!steps_.empty()) {
      // Taken off the list before it runs, so no step can run twice.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Two lower-case digits per byte: 16 bytes give 32 characters.
base::Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return base::Failf("read cryptographic random bytes");
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// A new directory "probe-<random decimal>" that nobody else made.
base::Result<fs::path> createProbeDir(const fs::path& update_dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
      return base::Failf("read cryptographic random bytes");
    const fs::path dir = update_dir / PathFromUTF8("probe-" + std::to_string(n));
    std::error_code ec;
    // False without an error means the directory already exists, so another number is tried; a
    // real error such as a missing parent ends the search at once.
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) return base::Fail(base::file::FileOpError("mkdir", PathToUTF8(dir), ec));
  }
  return base::Failf("mkdir {}: too many probe directories", PathToUTF8(update_dir / "probe-*"));
}

base::Result<> makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::file::FileOpError("mkdir", PathToUTF8(dir), ec));
  return base::Ok();
}

// The script replaces the whole body, itself included, with the marker. The source holds the
// marker only between quotes, so "<body>marker</body>" appears in the dump only if the script ran.
// The marker goes in unescaped and must hold no quotes or markup.
std::string markerPage(std::string_view marker) {
  return "<!doctype html><body><script>document.body.textContent=\"" + std::string(marker) +
         "\";</script></body>";
}

// A complete manifest that lists no plugins, with the digest of an empty list to match.
plugins::Manifest probeManifest(std::string_view request_id) {
  plugins::Manifest m;
  m.Version = plugins::ProtocolVersion;
  m.RequestID = std::string(request_id);
  m.EnvironmentUUID = std::string(kProbeEnvironmentUUID);
  m.SnapshotDigest = plugins::Digest({});
  m.Complete = true;
  m.Plugins = std::vector<plugins::ManifestItem>{};
  return m;
}

// Names in dir that begin with the import file's name: the file itself or what the
// browser made of it while taking it over or refusing it.
base::Result<bool> cookieImportLeft(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The browser may never have made the directory; then nothing was left in it.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return base::Fail(base::file::FileOpError("open", PathToUTF8(dir), ec));
  }
  // A failed increment turns the iterator into the end one, so the error is looked at after the
  // loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (PathToUTF8(it->path().filename()).starts_with(profilesync::kCookieImportFileName))
      return true;
  }
  if (ec) return base::Fail(base::file::FileOpError("readdirent", PathToUTF8(dir), ec));
  return false;
}

}  // namespace

base::Result<std::size_t> BoundedProbeOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // data_ never grows past limit_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // stored, 2 more fit and 3 are refused whole.
  if (bytes.size() > limit_ - data_.size())
    return base::Failf("browser probe output exceeds limit");
  data_.append(bytes);
  return bytes.size();
}

std::string BoundedProbeOutput::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

void ConfigureProbeCommand(base::ProcessOptions& options) {
  options.hidden_window = true;
  // A probe cut short must not leave headless browsers behind.
  options.kill_on_parent_exit = true;
}

std::vector<std::string> ProbeChromiumArgs(const fs::path& user_data_dir,
                                           std::string_view page_address,
                                           std::string_view endpoint) {
  std::vector<std::string> args = {
      "--headless=new",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-extensions",
      endpoint.empty() ? "--lumrik-launch=control" : "--lumrik-launch=environment",
      "--user-data-dir=" + PathToUTF8(user_data_dir),
      "--dump-dom",
      "--timeout=10000",
      std::string(page_address),
  };
  if (!endpoint.empty()) args.push_back("--ep=" + std::string(endpoint));
  return args;
}

base::Result<> ProbeChromium(const base::Context& deadline, const fs::path& executable,
                             const fs::path& user_data_dir, std::string_view page_address,
                             std::string_view marker, configipc::Server* pipe) {
  base::ProcessOptions command;
  command.path = PathToUTF8(executable);
  command.args = LUMRIK_TRY(browserprivilege::PrepareArgs(
      ProbeChromiumArgs(user_data_dir, page_address, pipe ? pipe->Endpoint() : "")));
  command.working_dir = PathToUTF8(executable.parent_path());
  ConfigureProbeCommand(command);

  auto output_pipe = LUMRIK_TRY(platform::ProbeOutputPipe::Open());
  std::unique_ptr<base::Process> child =
      LUMRIK_TRY(base::Process::StartWithOutput(command, output_pipe->ChildEnd(), -1));
  output_pipe->CloseChildEnd();

  // The copy ends with the stream, or when the output may stay open no longer.
  BoundedProbeOutput output;
  auto [stop_copy, cancel_copy] = base::WithCancel(base::Context::Background());
  // Set after copy_err is written, so copy_err may be read only once this is set.
  base::Signal copied;
  std::optional<base::Error> copy_err;
  std::thread copier([&, stop = stop_copy] {
    copy_err = output_pipe->CopyTo(output, stop);
    copied.Set();
  });
  // The copier ends on every way out, the child before it.
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    // Declared after all it refers to, so it runs before they are destroyed; a thread still
    // joinable at its destruction would terminate the launcher. Killing the child first normally
    // ends the stream, and the cancel covers a helper that still holds it open.
    if (!child->Exited().IsSet()) {
      (void)child->Kill();
      child->Exited().Wait();
    }
    if (!copied.WaitFor(kProbeOutputCloseWait)) cancel_copy();
    copier.join();
  }};

  if (pipe) {
    std::optional<base::Error> refused;
    // The exchange comes before the wait for the exit and spends the same deadline. A refusal
    // returns with the browser still running, and Finish kills it.
    if (auto exchanged = pipe->Exchange(deadline, child->Pid()); !exchanged) {
      refused = exchanged.error();
    } else if (auto result = pipe->PluginResult(); !result || result->State != "applied") {
      refused = base::Error("browser update probe failed to apply managed plugins");
    }
    if (refused) return base::Fail(*refused);
  }

  auto status = child->Wait(deadline);
  // Most likely the deadline passed; the error of the wait is returned, not the exit status the
  // kill brings about.
  if (!status) {
    (void)child->Kill();
    child->Exited().Wait();
    return base::Fail(status.error());
  }
  // The browser is gone, but a helper may hold its output open. After the cancel the wait has no
  // limit, as the copy ends with stop; an error the copy gave itself is kept.
  if (!copied.WaitFor(kProbeOutputCloseWait)) {
    cancel_copy();
    copied.Wait();
    if (!copy_err)
      copy_err = base::Error("browser probe output stayed open after the browser exited");
  }
  // A refused write usually ends the browser too (its output breaks): the limit is the cause.
  if (copy_err) return base::Fail(*copy_err);
  if (!status->Success()) return base::Fail(base::Error(base::Describe(*status)));

  // Exact match, so extra text or whitespace in the body fails the run.
  const std::string want = "<body>" + std::string(marker) + "</body>";
  if (output.Contents().find(want) == std::string::npos)
    return base::Failf("browser probe page did not render expected JavaScript output");
  return base::Ok();
}

base::Result<> RunUpdateProbe(const runtimepaths::Paths& paths, const UpdateProbeOptions& options) {
  if (base::text::TrimSpace(options.healthFile).empty())
    return base::Failf("browser update probe requires a health marker");
  const std::string wanted(base::text::TrimSpace(options.browserVersion));
  if (wanted.empty()) return base::Failf("browser update probe requires a browser version");
  LUMRIK_TRY(updatepayload::CheckPlainPath(PathToUTF8(paths.UpdateDir)));
  LUMRIK_TRY(PrepareChromium(paths.ChromiumExecutable));
  const std::string found = LUMRIK_TRY(ChromiumFileVersion(paths.ChromiumExecutable));
  if (found != wanted)
    return base::Failf("browser update version mismatch: got {}, want {}", found, wanted);

  LUMRIK_TRY(makeDirs(paths.UpdateDir));
  const fs::path probe_dir = LUMRIK_TRY(createProbeDir(paths.UpdateDir));
  // Steps run in reverse: the pipe closes first, then the deadline, page server and gateway go,
  // and the directory is removed last, when nothing set up here still uses it. Add each step right
  // after its resource exists, since any LUMRIK_TRY may return.
  Cleanups cleanups;
  cleanups.Add([probe_dir] { (void)base::file::RemoveTree(PathToUTF8(probe_dir)); });

  // Only the three Gateway directories are redirected, which keeps the probe's gateway out of the
  // real configuration and logs.
  runtimepaths::Paths gateway_paths = paths;
  gateway_paths.GatewayConfigDir = probe_dir / "Gateway" / "Config";
  gateway_paths.GatewayLogDir = probe_dir / "Gateway" / "Logs";
  gateway_paths.GatewayWorkingDir = probe_dir / "Gateway" / "Runtime";
  for (const fs::path& dir : {gateway_paths.GatewayConfigDir, gateway_paths.GatewayLogDir,
                              gateway_paths.GatewayWorkingDir})
    LUMRIK_TRY(makeDirs(dir));
  std::shared_ptr<portvane::Service> gateway =
      LUMRIK_TRY(StartPortvane(gateway_paths, options.portvaneStart));
  cleanups.Add([gateway, limit = options.portvaneStop] { StopPortvane(gateway.get(), limit); });

  std::unique_ptr<base::TcpListener> listener =
      LUMRIK_TRY(base::TcpListener::Listen("127.0.0.1", "0"));
  const std::string request_id = LUMRIK_TRY(randomHex(16));
  const std::string marker = "lumrik-update-" + request_id;
  // The address, with the port the system chose, must be read before the listener is moved into
  // the server.
  const std::string page_address = "http://" + listener->Address();
  base::HttpServerOptions page_options;
  page_options.read_header_timeout = std::chrono::seconds(5);
  auto page_server = std::make_shared<base::HttpServer>(
      [page = markerPage(marker)](const base::HttpRequest&, base::HttpResponseWriter& w) {
        w.SetHeader("Content-Type", "text/html; charset=utf-8");
        w.Write(page);
      },
      page_options);
  page_server->Serve(std::move(listener));
  cleanups.Add([page_server]() mutable { page_server.reset(); });

  // Starts after the gateway is up and covers both runs: if the control run takes 10 of 50
  // seconds, the environment run has 40 left.
  auto [deadline, release_deadline] =
      base::WithTimeout(base::Context::Background(), options.deadline);
  cleanups.Add(
      [release = std::make_shared<base::Canceler>(std::move(release_deadline))] { (*release)(); });

  LUMRIK_TRY_WRAP(ProbeChromium(deadline, paths.ChromiumExecutable, probe_dir / "control",
                                page_address, marker, nullptr),
                  "control browser probe");

  const std::string document = LUMRIK_TRY(fingerprint::NewDefaultFingerprint());
  const std::string config = LUMRIK_TRY(
      fingerprint::BuildRuntimeConfig(document, {"update-probe", "127.0.0.1", "Windows"}));
  const fs::path environment_dir = probe_dir / PathFromUTF8(kProbeEnvironmentUUID);
  // An empty cookie list, published before the browser starts so that it finds the file in its
  // profile.
  LUMRIK_TRY(profilesync::PublishCookieImport(PathToUTF8(environment_dir), "[]",
                                              std::chrono::system_clock::now()));
  std::shared_ptr<configipc::Server> pipe =
      LUMRIK_TRY(configipc::ListenWithPlugins(config, probeManifest(request_id)));
  cleanups.Add([pipe] { (void)pipe->Close(); });

  LUMRIK_TRY_WRAP(ProbeChromium(deadline, paths.ChromiumExecutable, environment_dir, page_address,
                                marker, pipe.get()),
                  "environment browser IPC probe");

  // Looked at only after the browser has exited; a renamed remainder counts as not consumed too.
  if (LUMRIK_TRY(cookieImportLeft(environment_dir / "Default" / "Network")))
    return base::Failf("browser did not successfully consume Cookie v1 replace-all probe");
  // Runs before the clean-ups, so the marker can appear while the probe directory still exists.
  return SignalUpdateHealth(paths.UpdateDir, options.healthFile);
}

}  // namespace lumrik::app

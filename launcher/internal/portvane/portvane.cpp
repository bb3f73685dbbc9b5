#include "launcher/internal/portvane/portvane.hpp"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <regex>

#include "base/asio.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/portvane/commandfile.hpp"
#include "launcher/internal/portvane/internal.hpp"

namespace lumrik::portvane {

namespace fs = std::filesystem;
using base::text::TrimSpace;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 500ms;
// A refused loopback connect costs microseconds, so the pause between tries stays short:
// every start waits on average half of it after the API begins to listen.
constexpr auto kConnectRetryFirstDelay = 1ms;
constexpr auto kConnectRetryDelay = 2ms;
constexpr auto kRestartTimeout = 15s;

std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error FsError(const fs::path& path, const std::error_code& ec) {
  return base::Errorf("{}: {}", path.string(), Lowered(ec.message()));
}

base::Result<> MakeDirs(const std::string& dir, std::string_view doing) {
  std::error_code ec;
  fs::create_directories(base::PathFromUTF8(dir), ec);
  if (ec) return base::Fail(base::Wrap(FsError(base::PathFromUTF8(dir), ec), doing));
  return base::Ok();
}

// Members in name order, two spaces per level, one array element per line, final line
// feed: the form Portvane's files are written in.
base::Result<std::string> EncodeFile(const Body& doc) {
  base::json::EncodeOptions options;
  options.sort_keys = true;
  options.indent = "  ";
  return LUMRIK_TRY(base::json::EncodeChecked(doc, options)) + "\n";
}

base::Result<std::string> findFreeLocalAddr() {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return fmt::format("127.0.0.1:{}", port);
  } catch (const boost::system::system_error& e) {
    return base::Fail(
        base::Wrap(base::Error(Lowered(e.code().message())), "find gateway api port"));
  }
}

// One TCP connection attempt with a time limit.
base::Result<> tryConnect(const std::string& addr, Duration limit) {
  namespace asio = boost::asio;
  auto colon = addr.rfind(':');
  unsigned short port = 0;
  std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::optional<boost::system::error_code> result;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(addr.substr(0, colon)), port);
  socket.async_connect(endpoint, [&](const boost::system::error_code& ec) { result = ec; });
  io.run_for(limit);
  if (!result) return base::Failf("dial tcp {}: i/o timeout", addr);
  if (*result) return base::Failf("dial tcp {}: connect: {}", addr, Lowered(result->message()));
  boost::system::error_code ignored;
  socket.close(ignored);
  return base::Ok();
}

std::string LogPrefix(const std::string& logDir) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char date[16];
  std::strftime(date, sizeof date, "%y%m%d", &local);
  std::string prefix = (base::PathFromUTF8(logDir) / date).string();
  for (char& c : prefix)
    if (c == '\\') c = '/';
  return prefix;
}

base::Result<> writeServerConfig(const std::string& path, const std::string& apiAddr,
                                 const std::string& logDir) {
  std::string prefix = LogPrefix(logDir);
  Body doc = {
      {"api",
       {{"listen", apiAddr},
        {"services", {"HandlerService", "StatsService", "RoutingService"}},
        {"tag", "api"}}},
      {"log",
       {{"access", prefix + "_access.log"},
        {"error", prefix + "_error.log"},
        {"loglevel", "info"}}},
      {"routing", Body::object()},
  };
  auto text = EncodeFile(doc);
  if (!text) return base::Fail(base::Wrap(text.error(), "marshal gateway server config"));
  // Written beside and moved over, so Portvane never reads half a file. It is written anew
  // before every launch, so the start does not wait for the disk.
  auto written = [&]() -> base::Result<> {
    auto tmp = LUMRIK_TRY(base::file::TempFile::CreateBeside(path));
    LUMRIK_TRY(tmp.Write(*text));
    return tmp.ReplaceIntoUnsynced(path);
  }();
  if (!written) return base::Fail(base::Wrap(written.error(), "write gateway server config"));
  return base::Ok();
}

// Removes a file when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(base::PathFromUTF8(path), ec);
  }
};

}  // namespace

Options NormalizeOptions(Options opts) {
  if (opts.BaseDir.empty()) opts.BaseDir = base::PathFromUTF8(opts.ExePath).parent_path().string();
  if (opts.BaseDir.empty() || opts.BaseDir == ".") opts.BaseDir = "dist";
  if (opts.ExePath.empty())
    opts.ExePath = (base::PathFromUTF8(opts.BaseDir) / kExecutableName).string();
  if (opts.ConfigDir.empty())
    opts.ConfigDir = (base::PathFromUTF8(opts.BaseDir) / "Config").string();
  if (opts.LogDir.empty()) opts.LogDir = (base::PathFromUTF8(opts.BaseDir) / "Logs").string();
  if (opts.StartupTimeout <= Duration::zero()) opts.StartupTimeout = kDefaultStartupTimeout;
  if (opts.RestartDelay <= Duration::zero()) opts.RestartDelay = kDefaultRestartDelay;
  if (opts.MaxRestartDelay <= Duration::zero()) opts.MaxRestartDelay = kDefaultMaxRestartDelay;
  opts.MaxRestartDelay = std::max(opts.MaxRestartDelay, opts.RestartDelay);
  if (opts.StableRun <= Duration::zero()) opts.StableRun = kDefaultStableRun;
  if (!opts.SystemProxy) {
    opts.SystemProxy = systemproxy::ForRequest;
    if (!opts.WatchSystemProxy) opts.WatchSystemProxy = systemproxy::WatchChanges;
  }
  return opts;
}

base::Result<std::uint32_t> ParsePort(std::string_view output) {
  static const std::regex portPattern(R"re("port"\s*:\s*([0-9]+))re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, portPattern))
    return base::Failf("gateway response does not contain port: {}", DescribeOutput(output));
  std::string digits = m[1].str();
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return base::Failf("strconv.ParseUint: parsing \"{}\": value out of range", digits);
  if (port == 0 || port > 65535)
    return base::Failf("gateway response port {} is not usable: {}", port, DescribeOutput(output));
  return port;
}

std::string DescribeOutput(std::string_view output) {
  return base::redact::Truncate(base::redact::Sanitize(output), kMaxOutputRunes);
}

base::Result<std::string> NewID() {
  auto id = base::RandomHexID();
  if (!id) return base::Fail(base::Wrap(std::move(id.error()), "generate ID"));
  return id;
}

Service::Service(Options opts)
    : opts_(NormalizeOptions(std::move(opts))), life_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  endLife_ = std::move(cancel);
}

std::unique_ptr<Service> NewService(Options opts) {
  return std::make_unique<Service>(std::move(opts));
}

Service::~Service() {
  endLife_();  // first: a restart in progress gives up its readiness wait
  std::map<std::string, GatewayConfig> channels;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    StopSystemProxyWatchLocked();
    (void)StopProcessLocked(life_);
    channels.swap(connected_);
    removals_.clear();
  }
  for (auto& [id, cfg] : channels)
    if (cfg.systemRelay) cfg.systemRelay->Close();
  channels.clear();
  while (true) {
    Task task;
    {
      std::lock_guard lock(tasksMu_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task.thread.join();
  }
  relayRuntime_.reset();  // every relay closed: their threads end
}

void Service::SpawnTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // A finished task has only its exit left; joining it here frees its stack.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

base::Result<> Service::LaunchLocked(const base::Context&) {
  LUMRIK_TRY(MakeDirs(opts_.ConfigDir, "create gateway config dir"));
  LUMRIK_TRY(MakeDirs(opts_.LogDir, "create gateway log dir"));
  apiAddr_ = LUMRIK_TRY(findFreeLocalAddr());
  std::string configPath = (base::PathFromUTF8(opts_.ConfigDir) / "server.json").string();
  LUMRIK_TRY(writeServerConfig(configPath, apiAddr_, opts_.LogDir));

  base::ProcessOptions po;
  po.path = opts_.ExePath;
  po.args = {"run", "-c", configPath};
  po.working_dir = opts_.BaseDir;
  po.hidden_window = true;
  // The child must not outlive the launcher, however the launcher ends.
  po.kill_on_parent_exit = true;
  auto child = base::Process::Start(po);
  if (!child) return base::Fail(base::Wrap(child.error(), "start Portvane"));
  cmd_ = std::shared_ptr<base::Process>(std::move(*child));
  SpawnTask([this, c = cmd_, launched = base::Clock::now()] { WaitProcess(c, launched); });
  return base::Ok();
}

base::Result<> Service::WaitAPILocked(const base::Context& ctx) {
  const auto deadline = base::Clock::now() + opts_.StartupTimeout;
  Duration retryDelay = kConnectRetryFirstDelay;
  while (true) {
    Duration limit = kConnectTimeout;
    if (auto left = ctx.Remaining()) limit = std::min(limit, *left);
    auto tried = tryConnect(apiAddr_, limit);
    if (tried) return base::Ok();
    // A child that ended will never answer: say how it ended rather than wait on.
    if (auto status = cmd_ ? cmd_->Status() : std::nullopt)
      return base::Fail(base::Error::WithCause(
          fmt::format("connect Portvane api {}: Portvane exited during start ({})", apiAddr_,
                      base::Describe(*status)),
          tried.error()));
    if (base::Clock::now() > deadline)
      return base::Fail(base::Error::WithCause(
          fmt::format("connect Portvane api {}: {}", apiAddr_, tried.error().Text()),
          tried.error()));
    // The child's exit ends the pause early; the next try then reports how it ended.
    if (cmd_)
      base::WaitAny({&ctx.Done(), &cmd_->Exited()}, retryDelay);
    else
      base::WaitAny({&ctx.Done()}, retryDelay);
    if (auto err = ctx.Err()) return base::Fail(*err);
    retryDelay = std::min<Duration>(retryDelay * 2, kConnectRetryDelay);
  }
}

base::Result<> Service::StopProcessLocked(const base::Context&) {
  apiAddr_.clear();
  if (!cmd_) return base::Ok();
  auto killed = cmd_->Kill();  // the whole process group
  if (!killed && !killed.error().Is(base::ErrProcessDone))
    return base::Fail(base::Wrap(killed.error(), "stop Portvane"));
  return base::Ok();
}

void Service::WaitProcess(std::shared_ptr<base::Process> child, base::Clock::time_point launched) {
  child->Exited().Wait();
  Duration delay = Duration::zero();
  {
    std::lock_guard lock(mu_);
    if (cmd_ != child) return;  // replaced by a restart
    cmd_.reset();
    if (stopping_) return;
    // A child that keeps exiting soon after its launch must not be restarted in a tight
    // loop: each quick exit in a row doubles the wait.
    if (base::Clock::now() - launched >= opts_.StableRun) quickExits_ = 0;
    if (quickExits_ > 0) {
      delay = opts_.RestartDelay;
      for (int i = 1; i < quickExits_ && delay < opts_.MaxRestartDelay; ++i) delay *= 2;
      delay = std::min(delay, opts_.MaxRestartDelay);
    }
    ++quickExits_;
  }
  const auto status = child->Status();
  if (opts_.Restarting)
    opts_.Restarting(status ? base::Describe(*status) : std::string("exited"), delay);
  if (delay > Duration::zero() && !base::SleepFor(life_, delay)) return;
  auto [ctx, cancel] = base::WithTimeout(life_, kRestartTimeout);
  (void)Restart(ctx);
}

base::Result<> Service::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cmd_ && !apiAddr_.empty()) return base::Ok();
  if (cmd_) {
    // Killed but its exit not yet seen: that child no longer counts as started.
    cmd_->Exited().Wait();
    cmd_.reset();
  }
  stopping_ = false;
  quickExits_ = 0;
  if (auto launched = LaunchLocked(ctx); !launched) {
    apiAddr_.clear();  // no child answers there
    return launched;
  }
  if (auto ready = WaitAPILocked(ctx); !ready) {
    // Forget the child first so that its exit starts no restart.
    (void)StopProcessLocked(ctx);
    cmd_.reset();
    return ready;
  }
  StartSystemProxyWatchLocked();
  return base::Ok();
}

base::Result<> Service::Stop(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  stopping_ = true;
  StopSystemProxyWatchLocked();
  for (auto& [id, cfg] : connected_)
    if (cfg.systemRelay) cfg.systemRelay->Close();
  return StopProcessLocked(ctx);
}

base::Result<> Service::Restart(const base::Context& ctx) {
  std::lock_guard removeLock(removeMu_);
  std::shared_ptr<base::Process> previous;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return base::Ok();
    previous = cmd_;
    LUMRIK_TRY(StopProcessLocked(ctx));
    if (auto launched = LaunchLocked(ctx); !launched) {
      apiAddr_.clear();
      return launched;
    }
    LUMRIK_TRY(WaitAPILocked(ctx));
    StartSystemProxyWatchLocked();
  }
  // The channels ask for their old ports again, which the killed child may still hold.
  if (previous) LUMRIK_TRY(previous->Wait(ctx));
  return RestoreConnected(ctx);
}

void Service::StartSystemProxyWatchLocked() {
  if (proxyWatchCancel_ || !opts_.WatchSystemProxy) return;
  auto [ctx, cancel] = base::WithCancel(life_);
  proxyWatchCancel_.emplace(std::move(cancel));
  SpawnTask([this, ctx, watch = opts_.WatchSystemProxy] {
    watch(ctx, [this] { DisconnectSystemProxyConnections(); });
  });
}

void Service::StopSystemProxyWatchLocked() {
  if (!proxyWatchCancel_) return;
  (*proxyWatchCancel_)();
  proxyWatchCancel_.reset();
}

// The proxy settings changed: every relayed tunnel is cut, and new ones follow them.
void Service::DisconnectSystemProxyConnections() {
  std::vector<std::shared_ptr<SystemProxyRelay>> relays;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, cfg] : connected_)
      if (cfg.systemRelay) relays.push_back(cfg.systemRelay);
  }
  for (const auto& relay : relays) relay->Disconnect();
}

base::Result<std::string> Service::RunGatewayAPI(const base::Context& ctx, std::string_view command,
                                                 const std::vector<std::string>& flags,
                                                 const std::vector<std::string>& args) {
  base::ProcessOptions po;
  std::string addr;
  {
    std::lock_guard lock(mu_);
    po.path = opts_.ExePath;
    po.working_dir = opts_.BaseDir;
    addr = apiAddr_;
  }
  if (addr.empty()) return base::Failf("gateway service is not started");
  po.args = {"api", std::string(command), "--server", addr, "--timeout", "3", "--json"};
  po.args.insert(po.args.end(), flags.begin(), flags.end());
  po.args.insert(po.args.end(), args.begin(), args.end());
  po.hidden_window = true;
  po.kill_on_parent_exit = true;

  base::RunOutput out;
  auto ran = base::Run(ctx, po, out, /*combine_output=*/true);
  if (ran && out.status.Success()) return out.out;
  base::Error cause = ran ? base::Error(base::Describe(out.status)) : ran.error();
  return base::Fail(base::Error::WithCause(
      fmt::format("Portvane api {}: {}: {}", command, cause.Text(), DescribeOutput(out.out)),
      cause));
}

base::Result<std::string> Service::RunGatewayAPIWithConfig(const base::Context& ctx,
                                                           std::string_view command,
                                                           const std::vector<std::string>& flags,
                                                           const Body& cfg) {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = opts_.ConfigDir;
  }
  LUMRIK_TRY(MakeDirs(dir, "create gateway config dir"));
  auto text = EncodeFile(cfg);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode gateway api config"));
  RemoveOnExit file{LUMRIK_TRY(CreateCommandFile(dir, *text))};
  std::vector<std::string> args = {file.path};
  return RunGatewayAPI(ctx, command, flags, args);
}

}  // namespace lumrik::portvane

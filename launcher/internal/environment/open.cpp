#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/browserargs/browserargs.hpp"
#include "launcher/internal/credential/credential.hpp"
#include "launcher/internal/environment/service_internal.hpp"
#include "launcher/internal/perflog/perflog.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"

namespace lumrik::environment {

namespace fs = std::filesystem;
using Err = base::Error;
using base::Fail;
using base::Result;

namespace detail {

Result<> CleanupChannel(const Dependencies& deps, const Channel& channel) {
  if (!deps.CleanupProxy || !channel) return {};
  return deps.CleanupProxy(channel);
}

std::chrono::milliseconds EffectiveCacheSyncTimeout(const Dependencies& deps) {
  if (deps.CacheSyncTimeout.count() <= 0) return kDefaultCacheSyncTimeout;
  return deps.CacheSyncTimeout;
}

std::string NowText() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace detail

namespace {

using detail::Handover;

// A copy for background tasks: they reach the Store by reference only.
Dependencies forTask(const Dependencies& deps) {
  Dependencies copy = deps;
  copy.Store.reset();
  return copy;
}

bool equalFold(std::string_view a, std::string_view b) {
  return base::text::ToLowerASCII(a) == base::text::ToLowerASCII(b);
}

// The path's elements, made absolute and cleaned; nullopt when it cannot be made absolute.
std::optional<std::vector<std::string>> absoluteElements(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : abs.lexically_normal()) {
    std::string s = e.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The user data directory and, on the first open, its parents. Many opens at once make
// their directories in one parent, whose lock the kernel serialises: the directory is
// made first and the path only looked at when that fails, since a look-up of the missing
// name takes the same lock once more.
Result<> makeUserDataDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    ec.clear();
    fs::create_directories(dir, ec);
  }
  if (ec) return Fail(Err(ec.message()));
  return {};
}

// One open from reservation to hand-over; its destructor-free exit path is Finish.
class Opener {
 public:
  Opener(const Dependencies& deps, const base::Context& ctx, perflog::Trace& trace)
      : d_(deps), store_(*deps.Store), ctx_(ctx), trace_(trace) {}

  Result<OpenResponse> Run(profile::BrowserLaunchConfig launch) {
    auto r = steps(std::move(launch));
    if (r || handedOver_) return r;
    return Fail(unwind(r.error()));
  }

 private:
  Result<OpenResponse> steps(profile::BrowserLaunchConfig launch) {
    auto valid = profile::ValidateID(launch.Profile.UUID);
    if (!valid) return Fail(NewError(400, "invalid environment_id"));
    // The cloud gets the ID as given; every local table, channel and folder the
    // lower-case form.
    launch.Profile.UUID = *valid;
    id_ = CanonicalID(*valid);
    name_ = launch.Profile.Name;
    const std::string user = credential::NormalizeUserID(launch.UserID);
    if (user.empty()) return Fail(NewError(400, "invalid user identity"));
    launch.UserID = user;
    LUMRIK_TRY(browserargs::ValidateEnvironmentAdditional(d_.BrowserArgs));

    if (!d_.CacheSync) {
      dir_ = (base::PathFromUTF8(d_.DataDir) / base::PathFromUTF8(user) / "BrowserEnvs" /
              base::PathFromUTF8(id_))
                 .string();
      if (!EnvironmentUserDataDirAllowed(d_.DataDir, user, id_, dir_))
        return Fail(NewError(400, "invalid environment_id"));
    }

    Status starting{.EnvironmentID = id_, .EnvironmentName = name_, .UserDataDir = dir_};
    auto op = store_.BeginStart(std::move(starting));
    if (!op) return Fail(StateError(op.error()));
    operation_ = *op;

    trace_.Stage("create_proxy");
    {
      auto [pctx, cancel] = base::WithTimeout(ctx_, d_.CreateProxyTimeout);
      auto channel = d_.CreateProxy(pctx, id_, launch.Profile.Proxy);
      const auto late = pctx.Err();
      cancel();
      if (!channel) return Fail(base::Wrap(channel.error(), "create environment proxy channel"));
      // A channel made after the limit had passed is nobody's: remove it.
      if (late && *channel) {
        auto removed = detail::CleanupChannel(d_, *channel);
        return Fail(
            *Err::Join({base::Wrap(*late, "create environment proxy channel"),
                        removed ? std::nullopt
                                : std::optional(base::Wrap(removed.error(),
                                                           "cleanup environment proxy channel"))}));
      }
      channel_ = std::move(*channel);
      channelHeld_ = true;
    }

    std::vector<std::string> extra = d_.BrowserArgs;
    if (d_.AppendProxyArgs) extra = d_.AppendProxyArgs(std::move(extra), channel_);

    trace_.Stage("prepare_config_ip_fingerprint");
    launch = LUMRIK_TRY(d_.PrepareConfig(ctx_, std::move(launch), channel_));
    extra = LUMRIK_TRY(d_.AppendLangArgs(std::move(extra), launch.Profile));

    trace_.Stage("build_config");
    const std::string config = LUMRIK_TRY(d_.BuildConfig(launch));

    if (d_.CacheSync) {
      trace_.Stage("profile_sync_prepare");
      auto session = d_.CacheSync->Prepare(ctx_, id_, user, d_.AccountDataRoot);
      if (!session)
        return Fail(base::Wrap(session.error(), "prepare environment profile synchronization"));
      session_ = std::move(*session);
      sessionHeld_ = true;
      const std::string chosen{base::text::TrimSpace(session_.UserDataDir())};
      if (chosen.empty() || !EnvironmentUserDataDirAllowed(d_.AccountDataRoot, user, id_, chosen))
        return Fail(Err("profile synchronization returned an invalid browser user data directory"));
      dir_ = base::PathFromUTF8(chosen).lexically_normal().string();
      if (!store_.SetStartingUserDataDirForOperation(operation_, id_, dir_))
        return Fail(Err("environment start operation was superseded"));
    }

    LUMRIK_TRY_WRAP(makeUserDataDir(base::PathFromUTF8(dir_)), "create environment user data dir");

    trace_.Stage("session_restore");
    LUMRIK_TRY_WRAP(profilesync::PrepareSessionRestore(dir_, config),
                    "prepare browser session restore");

    std::optional<plugins::Manifest> manifest;
    if (d_.Plugins) {
      plugins_ = plugins::RuntimeStatus{.State = "failed"};
      trace_.Stage("plugins_prepare");
      const std::string& root = d_.AccountDataRoot.empty() ? d_.DataDir : d_.AccountDataRoot;
      auto m = d_.Plugins->Prepare(ctx_, id_, user, root);
      if (!m) return Fail(base::Wrap(m.error(), "prepare environment plugins"));
      LUMRIK_TRY(m->Validate());
      if (!equalFold(m->EnvironmentUUID, id_)) return Fail(Err("plugin manifest profile mismatch"));
      plugins_ = plugins::RuntimeStatus{.State = "prepared", .SnapshotDigest = m->SnapshotDigest};
      manifest = std::move(*m);
    }

    std::vector<std::string> args = {"--lumrik-launch=environment", "--user-data-dir=" + dir_,
                                     "--disable-background-mode"};
    args.insert(args.end(), extra.begin(), extra.end());

    trace_.Stage("browser_start_and_handshake");
    browser::EnvironmentStart started;
    std::optional<Err> startErr;
    if (manifest) {
      started = d_.StartEnvironmentWithPlugins(ctx_, args, config, *manifest);
      plugins_ =
          plugins::RuntimeStatus{.State = "failed", .SnapshotDigest = manifest->SnapshotDigest};
      startErr = started.error;
      if (!startErr) {
        if (!started.plugin_result)
          startErr = Err("missing browser plugin load result");
        else if (auto v = manifest->ValidateResult(*started.plugin_result); !v)
          startErr = v.error();
      }
      if (started.plugin_result) {
        plugins_->Result = started.plugin_result;
        if (!startErr) plugins_->State = started.plugin_result->State;
      }
    } else {
      started = d_.StartEnvironment(ctx_, args, config);
      startErr = started.error;
    }

    Handover h{.operation = operation_,
               .environmentID = id_,
               .environmentName = name_,
               .userDataDir = dir_,
               .pid = started.process ? started.process->PID() : 0,
               .proxy = ProxyStatusFrom(launch.Profile.Proxy, channel_),
               .plugins = plugins_,
               .process = started.process,
               .channel = channel_,
               .syncPrepared = d_.CacheSync != nullptr,
               .session = session_};

    if (!startErr && started.process) {
      trace_.Stage("publish_running");
      h.startedAt = detail::NowText();
      Status running{.EnvironmentID = id_,
                     .EnvironmentName = name_,
                     .UserDataDir = dir_,
                     .PID = h.pid,
                     .Proxy = h.proxy,
                     .StartedAt = h.startedAt,
                     .Plugins = plugins_};
      if (!store_.SetRunningForOperation(operation_, running, started.process)) {
        auto stopped = started.process->Stop();
        return Fail(
            *Err::Join({Err("environment start operation was superseded"),
                        stopped ? std::nullopt
                                : std::optional(base::Wrap(
                                      stopped.error(), "stop superseded browser environment"))}));
      }
      handedOver_ = true;
      OpenResponse response{.EnvironmentID = id_,
                            .EnvironmentName = name_,
                            .UserDataDir = dir_,
                            .PID = h.pid,
                            .Plugins = plugins_};
      const Dependencies task = forTask(d_);
      if (d_.FocusWindow) {
        const int pid = static_cast<int>(h.pid);
        store_.Tasks().Go([focus = d_.FocusWindow, pid] { focus(pid, kFocusWindowLimit); });
      }
      store_.Tasks().Go([task, &store = store_, h = std::move(h)]() mutable {
        detail::WatchExit(task, store, std::move(h));
      });
      return response;
    }

    Err err = base::Wrap(startErr ? *startErr : Err("browser start gave no process"),
                         "start browser environment");
    if (!started.process) return Fail(err);

    // The browser outlived its failed start: it is stopped and the open's resources
    // released by the completion, not here.
    handedOver_ = true;
    Status stopping{.EnvironmentID = id_,
                    .EnvironmentName = name_,
                    .UserDataDir = dir_,
                    .PID = h.pid,
                    .Proxy = h.proxy,
                    .Plugins = plugins_};
    if (store_.SetStoppingForOperation(operation_, stopping, started.process)) {
      store_.Tasks().Go([task = forTask(d_), &store = store_, h = std::move(h), err]() mutable {
        detail::FinishFailedStart(task, store, std::move(h), err);
      });
      return Fail(err);
    }
    detail::FinishFailedStart(d_, store_, std::move(h), err);
    return Fail(*Err::Join({err, Err("environment start operation was superseded")}));
  }

  // The way out of a failed open: channel, then synchronisation, then the record.
  Err unwind(Err err) {
    if (channelHeld_) {
      auto removed = detail::CleanupChannel(d_, channel_);
      if (!removed)
        err = *Err::Join({err, base::Wrap(removed.error(), "cleanup environment proxy channel")});
    }
    if (sessionHeld_ && d_.CacheSync) {
      auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kCancelSyncTimeout);
      auto canceled = d_.CacheSync->Cancel(cctx, session_);
      cancel();
      if (!canceled)
        err = *Err::Join(
            {err, base::Wrap(canceled.error(), "cancel environment profile synchronization")});
    }
    if (operation_ != 0) {
      (void)store_.FailStart(operation_, Status{.EnvironmentID = id_,
                                                .EnvironmentName = name_,
                                                .UserDataDir = dir_,
                                                .ExitedAt = detail::NowText(),
                                                .ExitError = "browser start failed",
                                                .Plugins = plugins_});
    }
    return err;
  }

  const Dependencies& d_;
  Store& store_;
  const base::Context& ctx_;
  perflog::Trace& trace_;

  std::string id_;
  std::string name_;
  std::string dir_;
  std::uint64_t operation_ = 0;
  Channel channel_;
  bool channelHeld_ = false;
  profilesync::Session session_;
  bool sessionHeld_ = false;
  std::optional<plugins::RuntimeStatus> plugins_;
  bool handedOver_ = false;
};

}  // namespace

bool EnvironmentUserDataDirAllowed(std::string_view root, std::string_view userID,
                                   std::string_view environmentID, std::string_view userDataDir) {
  const std::string r{base::text::TrimSpace(root)};
  const std::string dir{base::text::TrimSpace(userDataDir)};
  const std::string user = credential::NormalizeUserID(userID);
  if (r.empty() || dir.empty() || user.empty()) return false;
  auto expected = absoluteElements(base::PathFromUTF8(r) / base::PathFromUTF8(user) /
                                   "BrowserEnvs" / base::PathFromUTF8(environmentID));
  auto candidate = absoluteElements(base::PathFromUTF8(dir));
  if (!expected || !candidate || expected->size() != candidate->size()) return false;
  for (std::size_t i = 0; i < expected->size(); ++i)
    if (!equalFold((*expected)[i], (*candidate)[i])) return false;
  return true;
}

base::Result<Service> NewService(Dependencies deps) {
  const std::pair<bool, const char*> required[] = {
      {deps.Store != nullptr, "Store"},
      {static_cast<bool>(deps.CreateProxy), "CreateProxy"},
      {static_cast<bool>(deps.PrepareConfig), "PrepareConfig"},
      {static_cast<bool>(deps.AppendLangArgs), "AppendLangArgs"},
      {static_cast<bool>(deps.BuildConfig), "BuildConfig"},
      {deps.Plugins || deps.StartEnvironment, "StartEnvironment"},
      {!deps.Plugins || deps.StartEnvironmentWithPlugins, "StartEnvironmentWithPlugins"},
  };
  for (const auto& [present, name] : required)
    if (!present) return base::Failf("environment service requires {}", name);
  return Service(std::make_shared<const Service::Shared>(Service::Shared{std::move(deps)}));
}

Result<OpenResponse> Service::Open(const base::Context& ctx, std::string_view environmentID,
                                   std::string_view userID) const {
  const Dependencies& d = shared_->deps;
  auto trace = perflog::Start(environmentID, perflog::op::kEnvironmentOpen);
  trace.Stage("fetch_config");
  auto result = [&]() -> Result<OpenResponse> {
    const std::string user = credential::NormalizeUserID(userID);
    if (user.empty()) return Fail(NewError(400, "invalid user identity"));
    if (!d.FetchConfig) return Fail(Err("environment launch configuration is unavailable"));
    const std::string requested{base::text::TrimSpace(environmentID)};
    auto launch = LUMRIK_TRY(d.FetchConfig(requested));
    if (base::text::TrimSpace(launch.Profile.UUID).empty()) launch.Profile.UUID = requested;
    launch.UserID = user;
    trace.Stage("open_config");
    return OpenConfig(ctx, std::move(launch));
  }();
  trace.End(result);
  return result;
}

Result<OpenResponse> Service::OpenConfig(const base::Context& ctx,
                                         profile::BrowserLaunchConfig launch) const {
  auto trace = perflog::Start(launch.Profile.UUID, perflog::op::kEnvironmentOpenConfig);
  trace.Stage("validate_and_reserve");
  Opener opener(shared_->deps, ctx, trace);
  auto result = opener.Run(std::move(launch));
  trace.End(result);
  return result;
}

}  // namespace lumrik::environment

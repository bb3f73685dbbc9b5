/*
 * Builds the JSON for proxy channels and adds, removes, rolls back and restores them through
 * gateway commands. A channel is a loopback SOCKS inbound, a routing rule, an outbound to the
 * upstream proxy and a second outbound to a local relay through which the first one dials.
 * CreateChannel checks a request, and AddChannel records the channel in connected_ only after the
 * last command succeeds; failed commands lead to a rollback, which may be retried by a background
 * worker. mu_ guards the maps but is not held while gateway commands run; removeMu_ makes removals
 * run one at a time.
 */
#include "launcher/internal/portvane/channel.hpp"

#include "base/text.hpp"
#include "launcher/internal/portvane/internal.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::portvane {

using base::text::ToLowerASCII;
using base::text::TrimSpace;
using namespace std::chrono_literals;

namespace {

// Each removal command gets its own 5 seconds, so one that hangs does not use up the time of the
// next.
constexpr auto kRollbackStepTimeout = 5s;
// The waits before the five retries of one task: 0.5, 1.5, 3.5, 7.5 and 15.5 seconds after the
// worker takes it, plus the time the retries themselves need.
constexpr Duration kRollbackWaits[] = {500ms, 1s, 2s, 4s, 8s};

// Closes a new relay unless the channel that owns it was recorded.
struct CloseRelayUnlessKept {
  std::shared_ptr<SystemProxyRelay> relay;
  ~CloseRelayUnlessKept() {
    // AddChannel resets the pointer once the channel is recorded; a return before that point
    // closes the relay here.
    if (relay) relay->Close();
  }
};

}  // namespace

// ID "a" and ChannelID "b" give "a-bin-tag", "a-bout-tag", "a-brule-tag" and "a-bout-tag-system".
// Removal computes the tags again from the stored config, so both IDs must stay as they were when
// the channel was added.
ChannelTags ChannelTagsFor(const GatewayConfig& cfg) {
  std::string base = cfg.ID + "-" + cfg.ChannelID;
  ChannelTags tags{base + "in-tag", base + "out-tag", base + "rule-tag", ""};
  // BuildOutboundConfig appends the same suffix on its own. The two must agree, or a removal would
  // name an outbound that was not added.
  tags.systemOut = tags.out + "-system";
  return tags;
}

Json BuildSocksInboundConfig(const std::string& tag, std::uint32_t port) {
  return {{"inbounds",
           Json::array({{{"listen", "127.0.0.1"},
                         {"port", port},
                         {"protocol", "socks"},
                         {"settings", {{"auth", "noauth"}, {"ip", "127.0.0.1"}, {"udp", false}}},
                         {"tag", tag}}})}};
}

base::Result<Json> BuildSingleOutboundConfig(const std::string& tag, const GatewayConfig& cfg) {
  // Normalised here as well, so the result does not depend on CreateChannel having done it.
  std::string protocol = ToLowerASCII(TrimSpace(cfg.Protocol));
  if (protocol == "http" || protocol == "https" || protocol == "socks") {
    Json server = {{"address", cfg.Address}, {"port", cfg.OutPort}};
    // Either half is enough: a password without a user name is sent with an empty "user".
    if (!cfg.Username.empty() || !cfg.Password.empty())
      server["users"] = Json::array({{{"pass", cfg.Password}, {"user", cfg.Username}}});
    // "https" is the http outbound plus TLS, so the protocol stays "http" and streamSettings below
    // makes the difference.
    Json out = {{"protocol", protocol == "socks" ? "socks" : "http"},
                {"settings", {{"servers", Json::array({server})}}}};
    if (protocol == "https")
      out["streamSettings"] = {{"security", "tls"}, {"tlsSettings", {{"serverName", cfg.Address}}}};
    out["tag"] = tag;
    return out;
  }
  if (protocol == "ssh") {
    Json settings = {{"address", cfg.Address}, {"port", cfg.OutPort}};
    // Empty texts, a false flag and a zero timeout are left out of the settings instead of being
    // sent as blanks.
    if (!cfg.Username.empty()) settings["username"] = cfg.Username;
    if (!cfg.Password.empty()) settings["password"] = cfg.Password;
    if (!cfg.PrivateKey.empty()) settings["private_key"] = cfg.PrivateKey;
    if (!cfg.Passphrase.empty()) settings["passphrase"] = cfg.Passphrase;
    if (!cfg.KnownHostsPath.empty()) settings["known_hosts_path"] = cfg.KnownHostsPath;
    if (cfg.IgnoreHostKey) settings["ignore_host_key"] = true;
    if (cfg.TimeoutSeconds != 0) settings["timeout_seconds"] = cfg.TimeoutSeconds;
    return Json{{"protocol", "ssh"},
                {"settings", settings},
                {"streamSettings", {{"network", "tcp"}}},
                {"tag", tag}};
  }
  return base::Failf("unsupported proxy protocol: {}", cfg.Protocol);
}

// cfg.systemProxy must already hold the address of an open relay, which is why AddChannel opens
// the relay before it calls this.
base::Result<Json> BuildOutboundConfig(const std::string& tag, const GatewayConfig& cfg) {
  Json primary = LUMRIK_TRY(BuildSingleOutboundConfig(tag, cfg));
  GatewayConfig relay;
  relay.Protocol = "http";
  relay.Address = "127.0.0.1";
  relay.OutPort = cfg.systemProxy.Port;
  relay.Username = cfg.systemProxy.Username;
  relay.Password = cfg.systemProxy.Password;
  Json system = LUMRIK_TRY(BuildSingleOutboundConfig(tag + "-system", relay));
  // http and socks come back without streamSettings, https and ssh with them. Adding one key to
  // what is there keeps the TLS or network settings.
  if (!primary.contains("streamSettings")) primary["streamSettings"] = Json::object();
  // dialerProxy names the outbound that carries this one's connection, so the upstream proxy is
  // reached through the relay.
  primary["streamSettings"]["sockopt"] = {{"dialerProxy", tag + "-system"}};
  return Json{{"outbounds", Json::array({system, primary})}};
}

Json BuildRoutingRuleConfig(const std::string& ruleTag, const std::string& inTag,
                            const std::string& outTag) {
  return {{"routing",
           {{"rules", Json::array({{{"inboundTag", Json::array({inTag})},
                                    {"outboundTag", outTag},
                                    {"ruleTag", ruleTag},
                                    {"type", "field"}}})}}}};
}

// ---- the service's channel operations ---------------------------------------------

RelayRuntime& Service::RelayRuntimeLocked() {
  // The caller must hold mu_, so that two threads cannot both create the runtime.
  if (!relayRuntime_) relayRuntime_ = std::make_unique<RelayRuntime>();
  return *relayRuntime_;
}

bool Service::GatewayPort(std::uint32_t port) {
  std::lock_guard lock(mu_);
  // Compares with the inbound port and the relay port of recorded channels; a channel still being
  // added is not seen.
  for (const auto& [id, cfg] : connected_)
    if (cfg.InPort == port || cfg.systemProxy.Port == port) return true;
  return false;
}

// The three removal helpers share one signature so that RollbackAddedChannelOnce can take them as
// member pointers.
base::Result<> Service::RemoveRule(const base::Context& ctx, const std::string& tag) {
  LUMRIK_TRY(RunGatewayAPI(ctx, "rmrules", {}, {tag}));
  return base::Ok();
}
base::Result<> Service::RemoveInbound(const base::Context& ctx, const std::string& tag) {
  LUMRIK_TRY(RunGatewayAPI(ctx, "rmi", {}, {tag}));
  return base::Ok();
}
base::Result<> Service::RemoveOutbound(const base::Context& ctx, const std::string& tag) {
  LUMRIK_TRY(RunGatewayAPI(ctx, "rmo", {}, {tag}));
  return base::Ok();
}

// Creates a channel, or replaces the one with the same ChannelID. The checks below come before the
// removal of the old channel, so a request with no address or with port 70000 leaves that one in
// place.
base::Result<ProxyChannel> Service::CreateChannel(const base::Context& ctx, const ProxyInfo& info) {
  GatewayConfig cfg;
  cfg.ChannelID = std::string(TrimSpace(info.ChannelID));
  cfg.Address = std::string(TrimSpace(info.Address));
  cfg.KnownHostsPath = std::string(TrimSpace(info.KnownHostsPath));
  cfg.Protocol = ToLowerASCII(TrimSpace(info.Protocol));
  cfg.OutPort = info.Port;
  cfg.Username = info.Username;
  cfg.Password = info.Password;
  cfg.PrivateKey = info.PrivateKey;
  cfg.Passphrase = info.Passphrase;
  cfg.IgnoreHostKey = info.IgnoreHostKey;
  cfg.TimeoutSeconds = info.TimeoutSeconds;
  // A fresh ID gives a replacement its own tags even under the same ChannelID, so a late rollback
  // for the old tags cannot hit the new objects.
  cfg.ID = LUMRIK_TRY(NewID());
  if (cfg.ChannelID.empty()) cfg.ChannelID = LUMRIK_TRY(NewID());

  if (cfg.Address.empty()) return base::Failf("proxy address is required");
  if (cfg.OutPort == 0) return base::Failf("proxy port is required");
  if (cfg.OutPort > 65535) return base::Failf("proxy port must be between 1 and 65535");
  if (cfg.Protocol.empty()) return base::Failf("proxy protocol is required");

  bool exists;
  {
    // Only the lookup is done under mu_, because RemoveChannel takes removeMu_ first and then mu_
    // itself.
    std::lock_guard lock(mu_);
    exists = connected_.contains(cfg.ChannelID);
  }
  if (exists) {
    if (auto removed = RemoveChannel(ctx, cfg.ChannelID); !removed)
      return base::Fail(base::Wrap(removed.error(), "remove existing proxy channel"));
  }
  LUMRIK_TRY(Add(ctx, &cfg));
  return ProxyChannel{cfg.ChannelID, "127.0.0.1", cfg.InPort};
}

base::Result<> Service::Add(const base::Context& ctx, GatewayConfig* cfg) {
  AddStep failed;
  return AddChannel(ctx, cfg, 0, true, &failed);
}

// Sends the inbound, both outbounds and the rule in that order, then records the channel. *failed
// names the step under way and ends as kNone on success, which lets RestoreConnected tell a
// refused port from other errors. IDs, relay and port are written into *cfg as they become known.
base::Result<> Service::AddChannel(const base::Context& ctx, GatewayConfig* cfg,
                                   std::uint32_t inPort, bool queueUndo, AddStep* failed) {
  *failed = AddStep::kBefore;
  if (!cfg) return base::Failf("gateway config is nil");
  if (cfg->ChannelID.empty()) cfg->ChannelID = LUMRIK_TRY(NewID());
  if (cfg->ID.empty()) cfg->ID = LUMRIK_TRY(NewID());

  // Declared outside the locked blocks, so a relay closed on failure is closed after mu_ has been
  // released.
  CloseRelayUnlessKept relayGuard;
  {
    std::lock_guard lock(mu_);
    if (apiAddr_.empty() || !cmd_) return base::Failf("gateway service is not started");
    if (connected_.contains(cfg->ChannelID))
      return base::Failf("gateway channel {} already exists", cfg->ChannelID);
    // A config that RestoreConnected adds again still carries its former relay, which has to end
    // before a new one takes its place.
    if (cfg->systemRelay) cfg->systemRelay->Close();
    auto relay = SystemProxyRelay::Open(
        RelayRuntimeLocked(), *cfg,
        RelayEnv{opts_.SystemProxy, [this](std::uint32_t port) { return GatewayPort(port); }});
    if (!relay) {
      cfg->systemRelay.reset();
      return base::Fail(relay.error());
    }
    relayGuard.relay = *relay;
    cfg->systemRelay = *relay;
    cfg->systemProxy = (*relay)->Proxy();
  }

  ChannelTags tags = ChannelTagsFor(*cfg);
  // Built before the first command is sent, so an unsupported protocol fails with nothing to undo
  // in the gateway.
  Json outbounds = LUMRIK_TRY(BuildOutboundConfig(tags.out, *cfg));
  // The flags include the step that just failed, since a command that reports an error may still
  // have taken effect, for example after one of the two outbounds was added.
  auto undo = [&](base::Error err, bool rule, bool outbound) -> base::Result<> {
    // A refused inbound alone is left to the caller when it asks for no queued undo.
    auto undone = RollbackAddedChannel(tags, rule, outbound, true, queueUndo || rule || outbound);
    return base::Fail(*base::Join(std::move(err), std::move(undone)));
  };

  *failed = AddStep::kInbound;
  auto added = RunGatewayAPIWithConfig(ctx, "adi", {}, BuildSocksInboundConfig(tags.in, inPort));
  if (!added) return undo(base::Wrap(added.error(), "add gateway inbound"), false, false);
  // The reply tells which port the inbound got, which is needed when inPort was 0.
  auto port = ParsePort(*added);
  if (!port) return undo(base::Wrap(port.error(), "parse gateway inbound port"), false, false);
  cfg->InPort = *port;

  *failed = AddStep::kOutbound;
  if (auto out = RunGatewayAPIWithConfig(ctx, "ado", {}, outbounds); !out)
    return undo(base::Wrap(out.error(), "add gateway outbound"), false, true);

  *failed = AddStep::kRule;
  if (auto rule = RunGatewayAPIWithConfig(ctx, "adrules", {"-append"},
                                          BuildRoutingRuleConfig(tags.rule, tags.in, tags.out));
      !rule)
    return undo(base::Wrap(rule.error(), "add gateway routing rule"), true, true);

  *failed = AddStep::kRecording;
  std::lock_guard lock(mu_);
  if (stopping_) return base::Failf("gateway service is stopping");
  connected_[cfg->ChannelID] = *cfg;  // the copy shares the relay
  // A leftover removal record belongs to an earlier channel with this ChannelID; if it stayed,
  // RestoreConnected would close the new channel instead of adding it again.
  removals_.erase(cfg->ChannelID);
  relayGuard.relay.reset();
  *failed = AddStep::kNone;
  return base::Ok();
}

// The arguments say what may exist, while progress marks what needs no removal, hence the
// negations. After a refused inbound (rule and outbound false, inbound true) only the inbound is
// tried. The error of this first attempt is returned even when a retry is queued.
std::optional<base::Error> Service::RollbackAddedChannel(const ChannelTags& tags, bool rule,
                                                         bool outbound, bool inbound, bool queue) {
  auto progress = std::make_shared<ChannelRemovalProgress>();
  progress->rule = !rule;
  progress->outbound = !outbound;
  progress->systemOutbound = !outbound;
  progress->inbound = !inbound;
  auto err = RollbackAddedChannelOnce(tags, *progress);
  if (err && queue) ScheduleGatewayRollback({tags, progress});
  return err;
}

// Makes one pass over the objects not yet done. The braced list runs its steps in written order,
// and a failed step does not stop the later ones; the result is empty once nothing failed.
std::optional<base::Error> Service::RollbackAddedChannelOnce(const ChannelTags& tags,
                                                             ChannelRemovalProgress& progress) {
  auto step = [&](bool& done, auto remove, const std::string& tag,
                  std::string_view doing) -> std::optional<base::Error> {
    if (done) return std::nullopt;
    // Uses the service's lifetime, not the caller's context, which may already be cancelled and be
    // the very reason the add failed.
    auto [ctx, cancel] = base::WithTimeout(life_, kRollbackStepTimeout);
    auto removed = (this->*remove)(ctx, tag);
    if (!removed) return base::Wrap(removed.error(), doing);
    done = true;
    return std::nullopt;
  };
  return base::Error::Join({
      step(progress.rule, &Service::RemoveRule, tags.rule, "rollback gateway routing rule"),
      step(progress.outbound, &Service::RemoveOutbound, tags.out, "rollback gateway outbound"),
      step(progress.inbound, &Service::RemoveInbound, tags.in, "rollback gateway inbound"),
      step(progress.systemOutbound, &Service::RemoveOutbound, tags.systemOut,
           "rollback gateway system proxy outbound"),
  });
}

void Service::ScheduleGatewayRollback(GatewayRollbackTask task) {
  // The worker starts with the first task, and later tasks share it.
  std::call_once(rollbackWorkerOnce_,
                 [this] { SpawnTask([this] { RunGatewayRollbackWorker(); }); });
  (void)rollbackQueue_.TryPush(std::move(task));  // a full queue drops the task
}

// Takes tasks one after another, so a task that keeps failing holds up those behind it. After its
// fifth failed retry a task is given up; the end of the service stops the worker even in the
// middle of a wait.
void Service::RunGatewayRollbackWorker() {
  while (true) {
    if (!base::WaitAny({&rollbackQueue_, &life_.Done()}) || life_.Err()) return;
    auto task = rollbackQueue_.TryPop();
    if (!task) continue;
    for (Duration wait : kRollbackWaits) {
      if (!base::SleepFor(life_, wait)) return;
      // The flags in progress carry over, so each retry sends only the removals that have not
      // succeeded yet.
      if (!RollbackAddedChannelOnce(task->tags, *task->progress)) break;
    }
  }
}

// Removes what is left of a channel. An unknown ChannelID counts as success, so the call can be
// repeated.
base::Result<> Service::RemoveChannel(const base::Context& ctx, const std::string& channelID) {
  // Held across the gateway commands, so Channel and PendingRemoval wait for the outcome. The lock
  // order is removeMu_ before mu_.
  std::lock_guard removeLock(removeMu_);
  std::optional<GatewayConfig> cfg;
  ChannelRemovalProgress progress;
  {
    std::lock_guard lock(mu_);
    if (auto it = connected_.find(channelID); it != connected_.end()) cfg = it->second;
    if (auto it = removals_.find(channelID); it != removals_.end()) progress = it->second;
  }
  if (!cfg) return base::Ok();
  // Progress saved for another creation speaks of other tags, so this one starts with all four
  // flags false.
  if (progress.configID != cfg->ID) progress = ChannelRemovalProgress{cfg->ID};

  ChannelTags tags = ChannelTagsFor(*cfg);
  // The removal runs as the argument, before this looks at its result; a failure is collected and
  // the next removal is still tried.
  auto step = [&](bool& done, base::Result<> removed) -> std::optional<base::Error> {
    if (!removed) return removed.error();
    done = true;
    return std::nullopt;
  };
  std::vector<std::optional<base::Error>> failures;
  if (!progress.rule) failures.push_back(step(progress.rule, RemoveRule(ctx, tags.rule)));
  if (!progress.inbound) failures.push_back(step(progress.inbound, RemoveInbound(ctx, tags.in)));
  if (!progress.outbound)
    failures.push_back(step(progress.outbound, RemoveOutbound(ctx, tags.out)));
  if (!progress.systemOutbound)
    failures.push_back(step(progress.systemOutbound, RemoveOutbound(ctx, tags.systemOut)));

  {
    std::lock_guard lock(mu_);
    auto it = connected_.find(channelID);
    // mu_ was free while the commands ran, so the entry is looked up again and changed only if it
    // is still the same creation.
    if (it != connected_.end() && it->second.ID == cfg->ID) {
      if (progress.Done()) {
        // Closed only when all four objects are gone, because a remaining outbound may still dial
        // through the relay.
        if (it->second.systemRelay) it->second.systemRelay->Close();
        connected_.erase(it);
        removals_.erase(channelID);
      } else {
        // The channel stays in connected_ too, so a later call can find its tags. If rule and
        // inbound went but both outbounds failed, that call sends just two "rmo" commands.
        removals_[channelID] = progress;
      }
    }
  }
  return base::FromOptional(base::Error::Join(std::move(failures)));
}

// Adds the recorded channels again, working on copies because AddChannel takes mu_ itself and
// refuses a ChannelID that is still recorded. A channel whose removal was pending is not brought
// back. One that fails is dropped from the record and reported, and the rest are still tried.
base::Result<> Service::RestoreConnected(const base::Context& ctx) {
  std::vector<GatewayConfig> again;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cfg] : connected_) {
      if (removals_.contains(id)) {
        if (cfg.systemRelay) cfg.systemRelay->Close();
      } else {
        again.push_back(cfg);
      }
    }
    connected_.clear();
    removals_.clear();
  }
  std::vector<std::optional<base::Error>> failures;
  for (GatewayConfig& cfg : again) {
    // Browsers keep the port they were given, so the channel asks for it again; only a
    // port that cannot be had moves the channel, and that is reported.
    std::uint32_t oldPort = cfg.InPort;
    AddStep failed = AddStep::kNone;
    // No queued undo for a refused inbound: the second attempt uses the same tags, and a late
    // rollback would remove its new inbound.
    auto added = AddChannel(ctx, &cfg, oldPort, /*queueUndo=*/false, &failed);
    // Another port helps only if the inbound step failed. If 40001 is refused and the second call
    // gets 40007, the callback receives 40001 and 40007.
    if (!added && failed == AddStep::kInbound && oldPort != 0) {
      added = AddChannel(ctx, &cfg, 0, true, &failed);
      if (added && cfg.InPort != oldPort && opts_.ChannelPortChanged)
        opts_.ChannelPortChanged(cfg.ChannelID, oldPort, cfg.InPort);
    }
    if (!added) {
      // The relay it carried may still listen with valid credentials (a re-add that
      // fails before replacing it): nothing holds the channel any more.
      if (cfg.systemRelay) cfg.systemRelay->Close();
      failures.push_back(added.error());
    }
  }
  return base::FromOptional(base::Error::Join(std::move(failures)));
}

// Returns a copy, or nothing for an unknown channel; a removal under way finishes first.
std::optional<GatewayConfig> Service::Channel(const std::string& channelID) {
  std::lock_guard removeLock(removeMu_);
  std::lock_guard lock(mu_);
  auto it = connected_.find(channelID);
  if (it == connected_.end()) return std::nullopt;
  GatewayConfig copy = it->second;
  copy.systemRelay.reset();  // the relay lives on the service's threads and stays with it
  return copy;
}

// Holds a value only after a removal that failed in part; its flags show which objects are already
// gone.
std::optional<ChannelRemovalProgress> Service::PendingRemoval(const std::string& channelID) {
  std::lock_guard removeLock(removeMu_);
  std::lock_guard lock(mu_);
  auto it = removals_.find(channelID);
  if (it == removals_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumrik::portvane

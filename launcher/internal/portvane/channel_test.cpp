#include "base/loopback_test.hpp"
#include "launcher/internal/portvane/gateway_fixture_test.hpp"
#include "launcher/internal/portvane/internal.hpp"

namespace lumrik::portvane {
namespace {

using namespace testkit;

ProxyInfo Upstream(std::string protocol, std::uint32_t port, std::string user = "",
                   std::string pass = "", std::string id = "") {
  ProxyInfo info;
  info.ChannelID = std::move(id);
  info.Protocol = std::move(protocol);
  info.Address = "127.0.0.1";
  info.Port = port;
  info.Username = std::move(user);
  info.Password = std::move(pass);
  return info;
}

TEST(OutboundBodyTest, PerProtocol) {
  GatewayConfig http;
  http.Address = "proxy.example";
  http.OutPort = 8080;
  http.Protocol = " HTTP ";
  GatewayConfig https = http;
  https.Protocol = "https";
  https.Username = "u";  // an empty password is still written
  GatewayConfig socks = http;
  socks.Protocol = "socks";
  socks.Username = "u";
  socks.Password = "p";
  GatewayConfig ssh = http;
  ssh.Protocol = "SSH";
  GatewayConfig sshFull = ssh;
  sshFull.Username = "u";
  sshFull.Password = "p";
  sshFull.PrivateKey = "KEY";
  sshFull.Passphrase = "phrase";
  sshFull.KnownHostsPath = "/k";
  sshFull.IgnoreHostKey = true;
  sshFull.TimeoutSeconds = 7;
  GatewayConfig sshFalse = ssh;
  sshFalse.IgnoreHostKey = false;

  struct Case {
    GatewayConfig cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {http,
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":8080}]},"tag":"t"})"},
      {https,
       R"({"protocol":"http","settings":{"servers":[{"address":"proxy.example","port":8080,"users":[{"pass":"","user":"u"}]}]},)"
       R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"proxy.example"}},"tag":"t"})"},
      {socks,
       R"({"protocol":"socks","settings":{"servers":[{"address":"proxy.example","port":8080,"users":[{"pass":"p","user":"u"}]}]},"tag":"t"})"},
      {ssh,
       R"({"protocol":"ssh","settings":{"address":"proxy.example","port":8080},"streamSettings":{"network":"tcp"},"tag":"t"})"},
      {sshFull,
       R"({"protocol":"ssh","settings":{"address":"proxy.example","ignore_host_key":true,"known_hosts_path":"/k",)"
       R"("passphrase":"phrase","password":"p","port":8080,"private_key":"KEY","timeout_seconds":7,"username":"u"},)"
       R"("streamSettings":{"network":"tcp"},"tag":"t"})"},
  };
  for (const auto& c : cases) {
    auto got = BuildSingleOutboundConfig("t", c.cfg);
    ASSERT_TRUE(got) << c.cfg.Protocol;
    base::json::EncodeOptions o;
    o.sort_keys = true;
    EXPECT_EQ(*base::json::EncodeChecked(*got, o), c.want) << c.cfg.Protocol;
  }
  GatewayConfig ftp = http;
  ftp.Protocol = "ftp";
  EXPECT_EQ(BuildSingleOutboundConfig("t", ftp).error().Text(), "unsupported proxy protocol: ftp");
}

class ChannelTest : public GatewayTest {};

// "rmo <tag>" as "rmo out", "rmo sys", "rmi in" or "rmrules rule": tags differ per run.
std::string Kind(const std::string& command) {
  auto space = command.find(' ');
  if (space == std::string::npos) return command;
  std::string tag = command.substr(space + 1), kind;
  if (tag.ends_with("out-tag-system"))
    kind = "sys";
  else if (tag.ends_with("out-tag"))
    kind = "out";
  else if (tag.ends_with("in-tag"))
    kind = "in";
  else if (tag.ends_with("rule-tag"))
    kind = "rule";
  return command.substr(0, space + 1) + kind;
}

TEST_F(ChannelTest, CreateSendsTheThreeBodiesAndRecordsTheChannel) {
  Service& svc = StartService();
  auto ch = svc.CreateChannel(Deadline(10s), Upstream(" HTTP ", 3128, "alice", "", ""));
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(ch->Host, "127.0.0.1");
  EXPECT_EQ(ch->ChannelID.size(), 32u);
  EXPECT_EQ(ch->ChannelID.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto cfg = svc.Channel(ch->ChannelID);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->InPort, ch->Port);
  EXPECT_EQ(cfg->Protocol, "http");
  auto tags = ChannelTagsFor(*cfg);
  EXPECT_EQ(tags.in, cfg->ID + "-" + ch->ChannelID + "in-tag");

  auto api = Journal("api");
  ASSERT_EQ(Commands(), (std::vector<std::string>{"adi", "ado", "adrules"}));
  EXPECT_EQ(api[0]["answer"]["inbounds"][0]["port"], ch->Port);
  EXPECT_EQ(Body(api[0]),
            json::parse(R"({"inbounds":[{"listen":"127.0.0.1","port":0,"protocol":"socks",
      "settings":{"auth":"noauth","ip":"127.0.0.1","udp":false},"tag":")" +
                        tags.in + R"("}]})"));
  const auto& relay = cfg->systemProxy;
  EXPECT_EQ(relay.Username.size(), 32u);
  EXPECT_NE(relay.Username, relay.Password);
  json system = {{"protocol", "http"},
                 {"settings",
                  {{"servers",
                    {{{"address", "127.0.0.1"},
                      {"port", relay.Port},
                      {"users", {{{"pass", relay.Password}, {"user", relay.Username}}}}}}}}},
                 {"tag", tags.systemOut}};
  json primary = {{"protocol", "http"},
                  {"settings",
                   {{"servers",
                     {{{"address", "127.0.0.1"},
                       {"port", 3128},
                       {"users", {{{"pass", ""}, {"user", "alice"}}}}}}}}},
                  {"streamSettings", {{"sockopt", {{"dialerProxy", tags.systemOut}}}}},
                  {"tag", tags.out}};
  EXPECT_EQ(Body(api[1]), (json{{"outbounds", {system, primary}}}));
  EXPECT_EQ(api[2]["flags"], json::array({"-append"}));
  EXPECT_EQ(Body(api[2]), (json{{"routing",
                                 {{"rules",
                                   {{{"inboundTag", {tags.in}},
                                     {"outboundTag", tags.out},
                                     {"ruleTag", tags.rule},
                                     {"type", "field"}}}}}}}));
}

TEST_F(ChannelTest, RefusedInputReachesNothing) {
  struct Case {
    ProxyInfo info;
    std::string error;
  };
  ProxyInfo noAddress = Upstream("http", 8080);
  noAddress.Address = "  ";
  const std::vector<Case> refusals = {
      {noAddress, "proxy address is required"},
      {Upstream("http", 0), "proxy port is required"},
      {Upstream("http", 65536), "proxy port must be between 1 and 65535"},
      {Upstream(" ", 8080), "proxy protocol is required"},
      {Upstream("ftp", 8080), "unsupported proxy protocol: ftp"},
  };
  Service& svc = StartService();
  for (const auto& c : refusals) {
    auto got = svc.CreateChannel(Deadline(5s), c.info);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  EXPECT_TRUE(Commands().empty());

  auto stopped = NewService(opts_);
  EXPECT_EQ(stopped->CreateChannel(Deadline(5s), Upstream("http", 8080)).error().Text(),
            "gateway service is not started");
  EXPECT_EQ(svc.Add(Deadline(5s), nullptr).error().Text(), "gateway config is nil");
}

TEST_F(ChannelTest, ReplacingAnIDRemovesTheOldChannelFirst) {
  Service& svc = StartService();
  ASSERT_TRUE(svc.CreateChannel(Deadline(10s), Upstream("socks", 1080, "", "", "env-1")));
  auto oldTags = ChannelTagsFor(*svc.Channel("env-1"));
  auto again = svc.CreateChannel(Deadline(10s), Upstream("socks", 1081, "", "", "env-1"));
  ASSERT_TRUE(again) << again.error().Text();
  auto cfg = svc.Channel("env-1");
  auto newTags = ChannelTagsFor(*cfg);
  EXPECT_NE(newTags.in, oldTags.in);
  EXPECT_EQ(cfg->OutPort, 1081u);
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"rmrules " + oldTags.rule, "rmi " + oldTags.in,
                                                   "rmo " + oldTags.out, "rmo " + oldTags.systemOut,
                                                   "adi", "ado", "adrules"}));

  // Removing twice, or an ID never created, runs no command.
  ASSERT_TRUE(svc.RemoveChannel(Deadline(10s), "env-1"));
  std::size_t after = Journal("api").size();
  EXPECT_TRUE(svc.RemoveChannel(Deadline(10s), "env-1"));
  EXPECT_TRUE(svc.RemoveChannel(Deadline(10s), "never"));
  EXPECT_EQ(Journal("api").size(), after);
  EXPECT_FALSE(svc.Channel("env-1"));
}

TEST_F(ChannelTest, FailedRemovalResumesWithTheStepsNotDone) {
  Service& svc = StartService();
  ASSERT_TRUE(svc.CreateChannel(Deadline(10s), Upstream("http", 3128, "", "", "env-1")));
  auto tags = ChannelTagsFor(*svc.Channel("env-1"));
  Knobs({{"fail", {{"rmo", 2}}}});

  auto first = svc.RemoveChannel(Deadline(10s), "env-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Parts().size(), 2u);
  EXPECT_NE(first.error().Text().find(
                "Portvane api rmo: exit status 1: Portvane api rmo: injected failure 1 of rmo\n"
                "Portvane api rmo: exit status 1:"),
            std::string::npos)
      << first.error().Text();
  auto pending = svc.PendingRemoval("env-1");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->rule && pending->inbound);
  EXPECT_FALSE(pending->outbound || pending->systemOutbound);
  EXPECT_TRUE(svc.Channel("env-1"));  // still recorded, its relay still open

  ASSERT_TRUE(svc.RemoveChannel(Deadline(10s), "env-1"));
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"rmrules " + tags.rule, "rmi " + tags.in,
                                                   "!rmo " + tags.out, "!rmo " + tags.systemOut,
                                                   "rmo " + tags.out, "rmo " + tags.systemOut}));
  EXPECT_FALSE(svc.Channel("env-1"));
  EXPECT_FALSE(svc.PendingRemoval("env-1"));
}

TEST_F(ChannelTest, FailedAdditionIsUndoneAtOnce) {
  struct Case {
    std::string failing;
    std::string error;              // start of the error text
    std::vector<std::string> undo;  // commands after the failed one
  };
  const std::vector<Case> cases = {
      {"adi",
       "add gateway inbound: Portvane api adi: exit status 1: Portvane api adi: injected failure 1 "
       "of adi\n"
       "rollback gateway inbound: Portvane api rmi: exit status 1:",
       {"!rmi in"}},
      {"ado",
       "add gateway outbound: Portvane api ado: exit status 1: Portvane api ado: injected failure "
       "1 of ado",
       {"!rmo out", "rmi in", "!rmo sys"}},  // the refused body added no outbound
      {"adrules",
       "add gateway routing rule: Portvane api adrules: exit status 1:",
       {"!rmrules rule", "rmo out", "rmi in", "rmo sys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Knobs({{"fail", {{c.failing, 1}}}});
    Service& svc = StartService();
    std::size_t from = Journal("api").size();
    auto got = svc.CreateChannel(Deadline(10s), Upstream("http", 3128, "", "", "env-1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
    EXPECT_FALSE(svc.Channel("env-1"));
    auto cmds = Commands(from);
    auto failed = std::find(cmds.begin(), cmds.end(), "!" + c.failing);
    ASSERT_NE(failed, cmds.end());
    std::vector<std::string> undo(failed + 1, cmds.end());
    for (auto& u : undo) u = Kind(u);
    EXPECT_EQ(undo, c.undo);
    svc_.reset();
  }
}

TEST_F(ChannelTest, TheWorkerRetriesWhatTheFirstUndoLeft) {
  Knobs({{"fail", {{"adrules", 1}, {"rmi", 1}}}});
  Service& svc = StartService();
  auto got = svc.CreateChannel(Deadline(10s), Upstream("http", 3128, "", "", "env-1"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("\nrollback gateway inbound: Portvane api rmi:"),
            std::string::npos);
  // The worker waits 0.5 s, then repeats only the two removals still pending (the rule
  // was never added, so that one keeps failing).
  ASSERT_TRUE(Eventually([&] { return Commands().size() >= 9; }));
  auto cmds = Commands();
  for (auto& c : cmds) c = Kind(c);
  cmds.resize(9);
  EXPECT_EQ(cmds, (std::vector<std::string>{"adi", "ado", "!adrules", "!rmrules rule", "rmo out",
                                            "!rmi in", "rmo sys", "!rmrules rule", "rmi in"}));
}

}  // namespace
}  // namespace lumrik::portvane

namespace lumrik::portvane {
namespace {

using namespace testkit;

class ChannelTrafficTest : public GatewayTest {};

TEST_F(ChannelTrafficTest, SocksClientReachesTheEchoServerThroughEachUpstreamAndTheSystemProxy) {
  Helper echo({"httpecho"}, Helpers());
  Helper system({"http", "--user", "sys", "--pass", "sys secret"}, root_ / "system.jsonl");
  SystemProxy(fmt::format("http://sys:sys%20secret@127.0.0.1:{}", system.port()));
  Service& svc = StartService();
  for (std::string mode : {"http", "socks5"}) {
    SCOPED_TRACE(mode);
    Helper upstream({mode, "--user", "up", "--pass", "up-secret"}, root_ / (mode + ".jsonl"));
    auto ch = svc.CreateChannel(Deadline(10s), Upstream(mode == "http" ? "HTTP" : "socks",
                                                        upstream.port(), "up", "up-secret"));
    ASSERT_TRUE(ch) << ch.error().Text();
    auto out = Curl(ch->Port, echo.port());
    EXPECT_EQ(out.out, "echo:hello") << out.err;
    EXPECT_TRUE(out.status.Success());

    // The relay asked the system proxy, with the proxy's own credentials, for the
    // upstream; the upstream was asked for the echo server by name, with its own.
    auto seen = system.Journal();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["target"], fmt::format("127.0.0.1:{}", upstream.port()));
    EXPECT_EQ(seen.back()["user"], "sys");
    EXPECT_EQ(seen.back()["outcome"], "200");
    auto asked = upstream.Journal();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["target"], fmt::format("localhost:{}", echo.port()));
    EXPECT_EQ(asked[0]["user"], "up");
    ASSERT_TRUE(svc.RemoveChannel(Deadline(10s), ch->ChannelID));
  }
}

TEST_F(ChannelTrafficTest, BadUpstreamsFailOnFirstUseAndLeaveNothingBehind) {
  // Creating a channel only configures Portvane, which dials the upstream on first use:
  // these upstreams are refused there, each connection on its own.
  Helper echo({"httpecho"}, Helpers());
  Helper picky({"http", "--user", "up", "--pass", "right"}, root_ / "picky.jsonl");
  std::uint32_t closedPort = base::testsupport::PortHolder().port();  // nobody listens there
  Service& svc = StartService();
  struct Case {
    std::string name;
    ProxyInfo info;
  };
  ProxyInfo unresolvable = Upstream("http", 3128);
  unresolvable.Address = "upstream.invalid";
  const std::vector<Case> cases = {
      {"refusing upstream", Upstream("http", closedPort)},
      {"unresolvable host", unresolvable},
      {"refused credentials", Upstream("http", picky.port(), "up", "wrong")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = svc.CreateChannel(Deadline(10s), c.info);
    ASSERT_TRUE(ch) << ch.error().Text();
    auto out = Curl(ch->Port, echo.port());
    EXPECT_FALSE(out.status.Success());
    EXPECT_EQ(out.out, "");
    std::size_t from = Journal("api").size();
    ASSERT_TRUE(svc.RemoveChannel(Deadline(10s), ch->ChannelID));
    EXPECT_EQ(Commands(from).size(), 4u);
  }
  EXPECT_EQ(picky.Journal().back()["outcome"], "407");
}

TEST_F(ChannelTrafficTest, RestartBringsTheChannelBackOnItsPort) {
  Helper echo({"httpecho"}, Helpers());
  Helper upstream({"socks5", "--user", "up", "--pass", "pw"}, root_ / "up.jsonl");
  std::vector<std::string> moved;
  opts_.ChannelPortChanged = [&](const std::string& id, std::uint32_t, std::uint32_t) {
    moved.push_back(id);
  };
  Service& svc = StartService();
  // Another process may take the port while no Portvane holds it; the move that follows is
  // tested on its own below, so such a round is done again (the creation replaces it).
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    moved.clear();
    auto ch =
        svc.CreateChannel(Deadline(10s), Upstream("socks", upstream.port(), "up", "pw", "env-1"));
    ASSERT_TRUE(ch);
    ASSERT_EQ(Curl(ch->Port, echo.port()).out, "echo:hello");
    auto before = *svc.Channel("env-1");
    const std::size_t from = Journal("api").size();

    KillAndRestore([] {}, "env-1");
    if (!moved.empty() && attempt < 2) continue;
    auto after = svc.Channel("env-1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->InPort, ch->Port);
    EXPECT_EQ(after->ID, before.ID);                                      // the same tags
    EXPECT_NE(after->systemProxy.Password, before.systemProxy.Password);  // a new relay
    auto api = Journal("api");
    std::vector<json> adi;
    for (std::size_t i = from; i < api.size(); ++i)
      if (api[i]["command"] == "adi") adi.push_back(api[i]);
    ASSERT_EQ(adi.size(), 1u);
    EXPECT_EQ(Body(adi[0])["inbounds"][0]["port"], ch->Port);
    EXPECT_EQ(Curl(ch->Port, echo.port(), "again").out, "echo:again");
    EXPECT_TRUE(moved.empty());
    break;
  }
}

TEST_F(ChannelTrafficTest, RestartMovesAChannelOnlyWhenItsPortIsTakenAndDropsPendingRemovals) {
  Helper echo({"httpecho"}, Helpers());
  Helper upstream({"http"}, root_ / "up.jsonl");
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> moved;
  opts_.ChannelPortChanged = [&](const std::string& id, std::uint32_t from, std::uint32_t to) {
    moved.emplace_back(id, from, to);
  };
  Service& svc = StartService();
  auto a = svc.CreateChannel(Deadline(10s), Upstream("http", upstream.port(), "", "", "a"));
  auto b = svc.CreateChannel(Deadline(10s), Upstream("http", upstream.port(), "", "", "b"));
  ASSERT_TRUE(a && b);
  Knobs({{"fail", {{"rmo", 2}}}});
  ASSERT_FALSE(svc.RemoveChannel(Deadline(10s), "b"));  // removal of b pending

  std::optional<base::testsupport::PortHolder> squatter;
  KillAndRestore(
      [&] {
        squatter.emplace(static_cast<std::uint16_t>(a->Port));
        ASSERT_TRUE(squatter->held());
      },
      "a");
  auto after = svc.Channel("a");
  ASSERT_TRUE(after);
  EXPECT_NE(after->InPort, a->Port);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], std::make_tuple(std::string("a"), a->Port, after->InPort));
  EXPECT_EQ(Curl(after->InPort, echo.port()).out, "echo:hello");
  EXPECT_FALSE(svc.Channel("b"));
  EXPECT_TRUE(svc.RemoveChannel(Deadline(10s), "b"));
}

// A restore that fails before a channel's new relay replaces the old one (the service was
// stopped meanwhile) must still close the old relay: it listens with valid credentials.
TEST_F(ChannelTrafficTest, AFailedRestoreClosesTheRelaysItCarried) {
  Helper upstream({"http"}, root_ / "up.jsonl");
  Service& svc = StartService();
  ASSERT_TRUE(svc.CreateChannel(Deadline(10s), Upstream("http", upstream.port(), "", "", "a")));
  ASSERT_TRUE(svc.CreateChannel(Deadline(10s), Upstream("http", upstream.port(), "", "", "b")));
  const std::uint32_t relayA = svc.Channel("a")->systemProxy.Port;
  const std::uint32_t relayB = svc.Channel("b")->systemProxy.Port;
  ASSERT_TRUE(Client(relayB).connected());

  Knobs({{"hang", {"adi"}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<> restarted = base::Ok();
  std::thread restart([&, ctx = ctx] { restarted = svc.Restart(ctx); });
  // The re-add of "a" hangs; meanwhile the service stops, so "b" finds it not started.
  const bool hung = Eventually([&] {
    for (const auto& j : Journal("api"))
      if (j.value("hang", false)) return true;
    return false;
  });
  EXPECT_TRUE(svc.Stop(Deadline(3s)));
  cancel();
  restart.join();
  ASSERT_TRUE(hung);
  ASSERT_FALSE(restarted);
  EXPECT_NE(restarted.error().Text().find("gateway service is not started"), std::string::npos)
      << restarted.error().Text();
  for (std::uint32_t port : {relayA, relayB})
    EXPECT_TRUE(Eventually([&] { return !Client(port).connected(); })) << port;
}

}  // namespace
}  // namespace lumrik::portvane

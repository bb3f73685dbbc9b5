#include <condition_variable>
#include <thread>

#include "launcher/internal/portvane/gateway_fixture_test.hpp"
#include "launcher/internal/portvane/relay_internal.hpp"

namespace lumrik::portvane {
namespace {

using namespace testkit;

TEST(SystemProxyInfoTest, SchemesPortsAndErrors) {
  struct Case {
    std::string url, protocol, address;
    std::uint32_t port;
    std::string user, pass, error;
  };
  const std::vector<Case> cases = {
      {"http://proxy.example", "http", "proxy.example", 80, "", "", ""},
      {"HTTPS://proxy.example", "https", "proxy.example", 443, "", "", ""},
      {"socks5h://u:p%40ss@proxy.example", "socks", "proxy.example", 1080, "u", "p@ss", ""},
      {"socks://[::1]:1081", "socks", "::1", 1081, "", "", ""},
      {"socks5://proxy.example:1082", "socks", "proxy.example", 1082, "", "", ""},
      {"http://only-user@h:8080", "http", "h", 8080, "only-user", "", ""},
      {"ftp://h:21", "", "", 0, "", "", "unsupported Windows system proxy protocol: ftp"},
      {"http://:8080", "", "", 0, "", "", "Windows system proxy host is required"},
      {"http://h:0", "", "", 0, "", "", "invalid Windows system proxy port"},
      {"http://h:70000", "", "", 0, "", "", "invalid Windows system proxy port"},
  };
  for (const auto& c : cases) {
    auto got = SystemProxyInfo(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(got->Protocol, c.protocol) << c.url;
    EXPECT_EQ(got->Address, c.address) << c.url;
    EXPECT_EQ(got->Port, c.port) << c.url;
    EXPECT_EQ(got->Username, c.user) << c.url;
    EXPECT_EQ(got->Password, c.pass) << c.url;
  }
}

TEST(LoopGuardTest, LoopbackAtAGatewayPort) {
  auto gateway = [](std::uint32_t port) { return port == 2000 || port == 3000; };
  struct Case {
    std::string address;
    std::uint32_t port;
    bool loops;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 1000, true},         // the relay itself
      {"LocalHost", 2000, true},         // a channel's inbound
      {"::1", 3000, true},               // another relay
      {"127.9.9.9", 2000, true},         // all of 127/8 is loopback
      {"::ffff:127.0.0.1", 2000, true},  // and 127/8 mapped into IPv6
      {"127.0.0.1", 4000, false},        // another loopback service
      {"192.0.2.7", 2000, false},        // the same port elsewhere
      {"localhost.example", 2000, false},
  };
  for (const auto& c : cases) {
    ProxyInfo p;
    p.Address = c.address;
    p.Port = c.port;
    EXPECT_EQ(IsGatewayProxy(p, 1000, gateway), c.loops) << c.address << ":" << c.port;
  }
  EXPECT_FALSE(IsGatewayProxy(std::nullopt, 1000, gateway));
}

// A channel whose "upstream proxy" is a plain echo server, so the relay's tunnels can be
// driven by hand with the relay's own credentials.
class RelayTest : public GatewayTest {
 protected:
  void TearDown() override {
    svc_.reset();
    echo_.reset();  // it journals into the test's directory for as long as it runs
    GatewayTest::TearDown();
  }
  void Open(bool watch = false) {
    if (!watch) opts_.SystemProxy = systemproxy::ForRequest;  // no watch: settings change freely
    echo_.emplace(std::vector<std::string>{"echo"}, Helpers());
    Service& svc = StartService();
    auto ch = svc.CreateChannel(Deadline(10s), Upstream("127.0.0.1", echo_->port()));
    ASSERT_TRUE(ch) << ch.error().Text();
    channel_ = *svc.Channel(ch->ChannelID);
  }
  static ProxyInfo Upstream(std::string address, std::uint32_t port) {
    ProxyInfo info;
    info.Protocol = "socks";
    info.Address = std::move(address);
    info.Port = port;
    return info;
  }
  std::string Connect(std::string_view target, std::string_view auth,
                      std::string_view method = "CONNECT") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n", method,
                       target, target, auth);
  }
  std::string Target() const { return fmt::format("127.0.0.1:{}", echo_->port()); }
  std::string Auth() const {
    return "Basic " + Basic(channel_.systemProxy.Username, channel_.systemProxy.Password);
  }
  // The answer's head, after sending `request` to the relay.
  std::string Ask(Client& c, const std::string& request) {
    c.Send(request);
    return c.ReadUntil("\r\n\r\n");
  }

  std::optional<Helper> echo_;
  GatewayConfig channel_;
};

static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST_F(RelayTest, CredentialsAndDestinationAreChecked) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto& relay = channel_.systemProxy;
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", Target()), 407},
      {"another scheme", Connect(Target(), "Bearer " + relay.Password), 407},
      {"not base64", Connect(Target(), "Basic %%%"), 407},
      {"no colon", Connect(Target(), "Basic " + Basic(relay.Username, "").substr(0, 40)), 407},
      {"wrong user", Connect(Target(), "Basic " + Basic("x" + relay.Username, relay.Password)),
       407},
      {"wrong password", Connect(Target(), "Basic " + Basic(relay.Username, relay.Password + "x")),
       407},
      {"another host", Connect(fmt::format("127.0.0.2:{}", echo_->port()), Auth()), 403},
      {"a plain request", Connect("http://" + Target() + "/", Auth(), "GET"), 403},
      {"lower-case method", Connect(Target(), Auth(), "connect"), 403},
      {"scheme in any case", Connect(Target(), "basic " + Basic(relay.Username, relay.Password)),
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(relay.Port);
    std::string head = Ask(client, c.request);
    EXPECT_EQ(head.substr(0, 12), fmt::format("HTTP/1.1 {}", c.status)) << head;
    if (c.status == 200) continue;  // a tunnel to the echo server, open until closed
    std::string rest = client.ReadAll();
    if (c.status == 407) {
      EXPECT_NE(head.find("\r\nProxy-Authenticate: Basic realm=\"Portvane\"\r\n"),
                std::string::npos);
      EXPECT_EQ(rest, "proxy authentication required\n");
    } else if (c.status == 403) {
      EXPECT_EQ(rest, "unexpected proxy destination\n");
    }
  }
}

TEST_F(RelayTest, EveryTunnelFollowsTheSystemProxyOfTheMoment) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Helper system({"http", "--user", "sys", "--pass", "pw"}, root_ / "system.jsonl");
  Helper socks({"socks5", "--user", "s", "--pass", "p"}, root_ / "socks.jsonl");
  Helper refusing({"http", "--status", "407"}, root_ / "refusing.jsonl");
  // Another channel, for its relay's port.
  auto other = svc_->CreateChannel(Deadline(10s), Upstream("127.0.0.1", echo_->port() + 1));
  ASSERT_TRUE(other);
  auto otherRelay = svc_->Channel(other->ChannelID)->systemProxy.Port;
  const std::string upstream = Target();

  struct Case {
    std::string name, proxy, bypass;
    int status;
    const Helper* via = nullptr;  // the proxy that must have carried the tunnel
  };
  const std::vector<Case> cases = {
      {"no settings", "", "", 200},
      {"the upstream itself", upstream, "", 200},
      {"HTTP with credentials", fmt::format("http://sys:pw@127.0.0.1:{}", system.port()), "", 200,
       &system},
      {"bypassed", fmt::format("http://sys:pw@127.0.0.1:{}", system.port()), "127.0.0.1", 200},
      {"SOCKS5 with credentials", fmt::format("socks5h://s:p@127.0.0.1:{}", socks.port()), "", 200,
       &socks},
      {"this relay", fmt::format("127.0.0.1:{}", channel_.systemProxy.Port), "", 502},
      {"the channel's inbound", fmt::format("localhost:{}", channel_.InPort), "", 502},
      {"another relay", fmt::format("[::1]:{}", otherRelay), "", 502},
      {"proxy refuses CONNECT", fmt::format("127.0.0.1:{}", refusing.port()), "", 502},
      {"unsupported scheme", "ftp://127.0.0.1:21", "", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy.empty())
      fs::remove(root_ / "appdata" / "Internet Settings.json");
    else
      SystemProxy(c.proxy, c.bypass);
    std::size_t before = c.via ? c.via->Journal().size() : 0;
    Client client(channel_.systemProxy.Port);
    std::string head = Ask(client, Connect(upstream, Auth()));
    if (c.status == 502) {
      EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 502") << head;
      EXPECT_EQ(client.ReadAll(), "system proxy connection failed\n");
      continue;
    }
    ASSERT_EQ(head, kEstablished);
    client.Send("ping");
    EXPECT_EQ(client.ReadUntil("ping"), "ping");
    if (c.via) {
      auto seen = c.via->Journal();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back()["target"], upstream);
    }
  }
}

// A slow system-proxy lookup (Windows' automatic configuration can take seconds) holds
// only its own tunnel: lookups of concurrent tunnels run side by side, each within its
// tunnel's budget. The stand-in answers once all of them are in at the same time.
TEST_F(RelayTest, SlowLookupsOfConcurrentTunnelsRunSideBySide) {
  constexpr int kTunnels = 12;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int in = 0;
  };
  auto gate = std::make_shared<Gate>();
  opts_.SystemProxy = [gate](const systemproxy::Request&) -> systemproxy::ProxyResult {
    std::unique_lock lock(gate->mu);
    ++gate->in;
    gate->cv.notify_all();
    // Within the tunnels' 10 s budget, so lookups taken in turn fail the test.
    gate->cv.wait_for(lock, 6s, [&] { return gate->in >= kTunnels; });
    return std::nullopt;
  };
  ASSERT_NO_FATAL_FAILURE(Open(/*watch=*/true));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTunnels; ++i) {
    clients.push_back(std::make_unique<Client>(channel_.systemProxy.Port));
    clients.back()->Send(Connect(Target(), Auth()));
  }
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_EQ(clients[i]->ReadUntil("\r\n\r\n"), kEstablished) << "tunnel " << i;
    const std::string word = fmt::format("tunnel-{}|", i);
    clients[i]->Send(word);
    EXPECT_EQ(clients[i]->ReadUntil(word), word);
  }
  std::lock_guard lock(gate->mu);
  EXPECT_EQ(gate->in, kTunnels);
}

TEST_F(RelayTest, BytesAroundTheHandshakesAndHalfClose) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Helper greeting({"http", "--greet", "from-proxy|"}, root_ / "greeting.jsonl");
  SystemProxy(fmt::format("127.0.0.1:{}", greeting.port()));
  {
    // Data right behind the CONNECT head reaches the upstream; bytes right behind the
    // system proxy's 200 reach the client, in order.
    Client client(channel_.systemProxy.Port);
    client.Send(Connect(Target(), Auth()) + "early|");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), kEstablished);
    EXPECT_EQ(client.ReadUntil("early|"), "from-proxy|early|");
  }
  fs::remove(root_ / "appdata" / "Internet Settings.json");
  {
    // The client's half-close reaches the echo server, which only then ends its side;
    // the answer still comes back, then the end.
    Client client(channel_.systemProxy.Port);
    ASSERT_EQ(Ask(client, Connect(Target(), Auth())), kEstablished);
    client.Send("last words");
    client.ShutdownWrite();
    bool eof = false;
    EXPECT_EQ(client.ReadAll(&eof), "last words");
    EXPECT_TRUE(eof);
  }
}

// A tunnel gives its copy buffers back while it is quiet: bursts larger than a buffer and
// small exchanges after quiet spells still arrive whole and in order, and the end still
// reaches the far side.
TEST_F(RelayTest, ATunnelCarriesDataAgainAfterQuietSpells) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Client client(channel_.systemProxy.Port);
  ASSERT_EQ(Ask(client, Connect(Target(), Auth())), kEstablished);
  std::string burst;
  for (std::size_t i = 0; burst.size() < 2 * kRelayBufferMax + 7; ++i)
    burst += std::to_string(i) + ",";
  client.Send(burst + "|");
  EXPECT_EQ(client.ReadUntil("|"), burst + "|");
  for (std::string word : {"a|", "bb|", "ccc|"}) {
    client.Send(word);  // each answer is read before the next send: the tunnel goes quiet
    EXPECT_EQ(client.ReadUntil("|"), word);
  }
  client.Send("bye");
  client.ShutdownWrite();
  bool eof = false;
  EXPECT_EQ(client.ReadAll(&eof), "bye");
  EXPECT_TRUE(eof);
}

TEST(CopyBufferTest, FollowsTheReads) {
  // Each read fills the buffer ('F'), a quarter of it ('Q'), or half of it ('H').
  struct Case {
    std::string name, reads;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"fresh", "", kRelayBufferMin},
      {"full reads double it", "FF", 4 * kRelayBufferMin},
      {"up to the most", "FFFFFFFFFF", kRelayBufferMax},
      {"half reads keep it", "FFHHH", 4 * kRelayBufferMin},
      {"quarter reads halve it", "FFFQ", 4 * kRelayBufferMin},
      {"down to the least", "FFFQQQQQQ", kRelayBufferMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyBuffer buf;
    for (char r : c.reads) {
      const std::size_t size = buf.Get().size();
      buf.Used(r == 'F' ? size : r == 'H' ? size / 2 : size / 4);
    }
    EXPECT_EQ(buf.Get().size(), c.size);
    EXPECT_EQ(buf.Size(), c.size);
    // A quiet spell gives the memory back and keeps the pace.
    buf.Release();
    EXPECT_FALSE(buf.Held());
    EXPECT_EQ(buf.Get().size(), c.size);
    EXPECT_TRUE(buf.Held());
  }
}

// A relay of its own on one I/O thread, dialling straight to a loopback listener of the
// test, for the copying itself.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A small receive buffer on the far side, so that the relay's writes fill it soon.
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};  // a stuck relay fails the test instead of hanging it
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    GatewayConfig cfg;
    cfg.Address = "127.0.0.1";
    cfg.OutPort = ntohs(a.sin_port);
    cfg.Protocol = "http";
    RelayEnv env;
    env.systemProxy = [](const systemproxy::Request&) {
      return systemproxy::ProxyResult(std::optional<std::string>());  // direct
    };
    env.gatewayPort = [](std::uint32_t) { return false; };
    auto opened = SystemProxyRelay::Open(runtime_, cfg, std::move(env));
    ASSERT_TRUE(opened) << opened.error().Text();
    relay_ = *opened;
  }
  void TearDown() override {
    if (relay_) relay_->Close();
    if (listener_ >= 0) close(listener_);
  }
  // A tunnel through the relay, and the far side's end of it.
  std::pair<std::unique_ptr<Client>, int> Open() {
    auto client = std::make_unique<Client>(relay_->Proxy().Port);
    const auto& p = relay_->Proxy();
    client->Send(
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n",
                    relay_->Target(), BasicCredentials(p.Username, p.Password)));
    EXPECT_EQ(client->ReadUntil("\r\n\r\n"), kEstablished);
    const int far = accept(listener_, nullptr, nullptr);
    timeval tv{10, 0};
    setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return {std::move(client), far};
  }

  RelayRuntime runtime_{1};
  int listener_ = -1;
  std::shared_ptr<SystemProxyRelay> relay_;
};

// Bursts far larger than the far side takes at once: every write of the relay stops part
// way and resumes, and the bytes still arrive whole and in order, then the end.
TEST_F(CopyTest, WritesThatMustWaitLoseNothing) {
  auto [client, far] = Open();
  std::string sent(64 * kRelayBufferMax + 13, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  std::thread writer([&, &client = client] {
    client->Send(sent);
    client->ShutdownWrite();
  });
  std::string got;
  std::vector<char> chunk(1024);
  for (ssize_t n; (n = read(far, chunk.data(), chunk.size())) > 0;) got.append(chunk.data(), n);
  writer.join();
  close(far);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(RelayTest, HTTPSSystemProxyIsVerifiedForItsName) {
  fs::path cert = root_ / "cert.pem", key = root_ / "key.pem";
  base::ProcessOptions po;
  po.path = "/usr/bin/openssl";
  po.args = {"req",
             "-x509",
             "-newkey",
             "rsa:2048",
             "-nodes",
             "-keyout",
             key.string(),
             "-out",
             cert.string(),
             "-subj",
             "/CN=localhost",
             "-addext",
             "subjectAltName=DNS:localhost",
             "-days",
             "2"};
  base::RunOutput made;
  ASSERT_TRUE(base::Run(Deadline(30s), po, made) && made.status.Success()) << made.err;
  ASSERT_NO_FATAL_FAILURE(Open());
  Helper tls({"http", "--user", "u", "--pass", "p", "--tls", cert.string(), key.string()},
             root_ / "tls.jsonl");

  struct Case {
    std::string name, proxy;
    bool trusted;
    int status;
  };
  const std::vector<Case> cases = {
      {"trusted, by name", fmt::format("https://u:p@localhost:{}", tls.port()), true, 200},
      {"not trusted", fmt::format("https://u:p@localhost:{}", tls.port()), false, 502},
      {"another name", fmt::format("https://u:p@127.0.0.1:{}", tls.port()), true, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The system's trusted roots, as OpenSSL finds them.
    if (c.trusted)
      base::testsupport::SetEnv("SSL_CERT_FILE", cert.string());
    else
      base::testsupport::SetEnv("SSL_CERT_FILE", (root_ / "none.pem").string());
    SystemProxy(c.proxy);
    Client client(channel_.systemProxy.Port);
    std::string head = Ask(client, Connect(Target(), Auth()));
    EXPECT_EQ(head.substr(0, 12), fmt::format("HTTP/1.1 {}", c.status)) << head;
    if (c.status == 200) {
      client.Send("over tls");
      EXPECT_EQ(client.ReadUntil("over tls"), "over tls");
      EXPECT_EQ(tls.Journal().back()["target"], Target());
      // The client's half-close reaches the proxy as TLS's own, and the answer still comes.
      client.Send("last words");
      client.ShutdownWrite();
      bool eof = false;
      EXPECT_EQ(client.ReadAll(&eof), "last words");
      EXPECT_TRUE(eof);
      for (const auto& entry : tls.Journal()) EXPECT_NE(entry["outcome"], "tunnel-error") << entry;
    }
  }
  base::testsupport::UnsetEnv("SSL_CERT_FILE");
}

TEST_F(RelayTest, SettingsChangesRemovalAndStopCutTunnels) {
  ASSERT_NO_FATAL_FAILURE(Open(/*watch=*/true));
  auto second = svc_->CreateChannel(Deadline(10s), Upstream("127.0.0.1", echo_->port()));
  ASSERT_TRUE(second);
  auto secondRelay = svc_->Channel(second->ChannelID)->systemProxy;
  auto open = [&](const ProxyInfo& relay) {
    auto c = std::make_unique<Client>(relay.Port);
    c->Send(Connect(Target(), "Basic " + Basic(relay.Username, relay.Password)) + "hi");
    EXPECT_EQ(c->ReadUntil("\r\n\r\n"), kEstablished);
    EXPECT_EQ(c->ReadUntil("hi"), "hi");
    return c;
  };
  {
    auto a = open(channel_.systemProxy), b = open(secondRelay);
    Helper system({"http"}, root_ / "system.jsonl");
    SystemProxy(fmt::format("127.0.0.1:{}", system.port()));  // seen by the watch
    bool eof = false;
    EXPECT_EQ(a->ReadAll(&eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(b->ReadAll(&eof), "");
    EXPECT_TRUE(eof);
    auto c = open(channel_.systemProxy);  // follows the new settings
    ASSERT_EQ(system.Journal().size(), 1u);
    // Back to no settings; c's end shows the watch has seen it, so no later cut is due.
    fs::remove(root_ / "appdata" / "Internet Settings.json");
    c->ReadAll(&eof);
    EXPECT_TRUE(eof);
  }

  // A complete removal closes the channel's relay with its tunnels.
  auto b = open(secondRelay);
  ASSERT_TRUE(svc_->RemoveChannel(Deadline(10s), second->ChannelID));
  bool eof = false;
  b->ReadAll(&eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(Eventually([&] { return !Client(secondRelay.Port).connected(); }));

  // Stop closes every relay.
  auto a = open(channel_.systemProxy);
  ASSERT_TRUE(svc_->Stop(Deadline(5s)));
  a->ReadAll(&eof);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(Eventually([&] { return !Client(channel_.systemProxy.Port).connected(); }));
}

TEST_F(RelayTest, ATunnelWhoseSetUpSpansASettingsChangeIsClosedWithoutAnAnswer) {
  fs::path gate = root_ / "hold";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  Helper holding({"http", "--hold-first", gate.string()}, root_ / "holding.jsonl");
  SystemProxy(fmt::format("127.0.0.1:{}", holding.port()));  // before the watch starts
  ASSERT_NO_FATAL_FAILURE(Open(/*watch=*/true));

  Client held(channel_.systemProxy.Port);
  held.Send(Connect(Target(), Auth()));
  int fd = open(gate.c_str(), O_WRONLY);  // the relay waits for the system proxy's answer now
  ASSERT_GE(fd, 0);
  Client witness(channel_.systemProxy.Port);
  ASSERT_EQ(Ask(witness, Connect(Target(), Auth())), kEstablished);
  fs::remove(root_ / "appdata" / "Internet Settings.json");
  bool eof = false;
  witness.ReadAll(&eof);  // cut: the watch has seen the change
  EXPECT_TRUE(eof);
  close(fd);  // the system proxy answers 200 to a set-up that began before the cut
  EXPECT_EQ(held.ReadAll(&eof), "");
  EXPECT_TRUE(eof);
  // Both set-ups reached the system proxy and got its 200, the held one only after the
  // cut. The stand-in journals each session from its own thread, in completion order, and
  // a session cut short adds an "error" line of its own, so count the answers rather than
  // reading the first line.
  auto answered = [&] {
    int n = 0;
    for (const auto& entry : holding.Journal())
      if (entry.value("outcome", "") == "200") ++n;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return answered() >= 2; }));
  EXPECT_EQ(answered(), 2);
}

}  // namespace
}  // namespace lumrik::portvane

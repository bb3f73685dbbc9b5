#include "launcher/internal/portvane/gateway_fixture_test.hpp"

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
    auto got = systemProxyInfo(c.url);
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

// A channel whose "upstream proxy" is a plain echo server, so the relay's tunnels can be
// driven by hand with the relay's own credentials.
class RelayTest : public GatewayTest {
 protected:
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
  std::string Connect(std::string_view target, std::string_view auth, std::string_view method = "CONNECT") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\n\r\n", method, target, target, auth);
  }
  std::string Target() const { return fmt::format("127.0.0.1:{}", echo_->port()); }
  std::string Auth() const { return "Basic " + Basic(channel_.systemProxy.Username, channel_.systemProxy.Password); }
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
  Open();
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
      {"wrong user", Connect(Target(), "Basic " + Basic("x" + relay.Username, relay.Password)), 407},
      {"wrong password", Connect(Target(), "Basic " + Basic(relay.Username, relay.Password + "x")), 407},
      {"another host", Connect(fmt::format("127.0.0.2:{}", echo_->port()), Auth()), 403},
      {"a plain request", Connect("http://" + Target() + "/", Auth(), "GET"), 403},
      {"lower-case method", Connect(Target(), Auth(), "connect"), 403},
      {"scheme in any case", Connect(Target(), "basic " + Basic(relay.Username, relay.Password)), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(relay.Port);
    std::string head = Ask(client, c.request);
    EXPECT_EQ(head.substr(0, 12), fmt::format("HTTP/1.1 {}", c.status)) << head;
    if (c.status == 200) continue;  // a tunnel to the echo server, open until closed
    std::string rest = client.ReadAll();
    if (c.status == 407) {
      EXPECT_NE(head.find("\r\nProxy-Authenticate: Basic realm=\"Portvane\"\r\n"), std::string::npos);
      EXPECT_EQ(rest, "proxy authentication required\n");
    } else if (c.status == 403) {
      EXPECT_EQ(rest, "unexpected proxy destination\n");
    }
  }
}

}  // namespace
}  // namespace lumrik::portvane

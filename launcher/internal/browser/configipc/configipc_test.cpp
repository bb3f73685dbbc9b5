#include "launcher/internal/browser/configipc/configipc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sha256.hpp"
#include "launcher/internal/browser/testing_pipe.hpp"

namespace lumrik::configipc {
namespace {

using namespace std::chrono_literals;
using testing_pipe::StartChrome;
namespace fs = std::filesystem;

std::string TextOf(const base::Result<>& r) { return r ? "" : r.error().Text(); }

const std::string kProtocol = "invalid fingerprint configuration protocol message: ";

TEST(Listen, PreparesTheConfigurationOrRefusesIt) {
  struct Case {
    std::string config, error;
  };
  const Case cases[] = {
      {"{}", ""},
      {" \n{\"a\":1}\t\u00a0", ""},
      {"", "fingerprint configuration must be valid UTF-8 JSON"},
      {"  ", "fingerprint configuration must be valid UTF-8 JSON"},
      {"{", "fingerprint configuration must be valid UTF-8 JSON"},
      {"{\"a\":\"\xff\"}", "fingerprint configuration must be valid UTF-8 JSON"},
      {"null", "fingerprint configuration must be a JSON object"},
      {"[{}]", "fingerprint configuration must be a JSON object"},
      {"\"s\"", "fingerprint configuration must be a JSON object"},
      {"{\"a\":\"" + std::string(MaxFrameSize, 'x') + "\"}",
       // the envelope around it adds 117 bytes
       "frame fingerprint configuration: frame length 1048701 is outside 1..1048576"},
  };
  for (const auto& c : cases) {
    auto server = Listen(c.config);
    EXPECT_EQ(server ? "" : server.error().Text(), c.error) << c.config.substr(0, 20);
    if (!server) continue;
    const std::string ep = (*server)->Endpoint();
    EXPECT_TRUE(fs::path(ep).filename().string().starts_with("lumrik-config-"));
    EXPECT_EQ(fs::path(ep).filename().string().size(), 14u + 32u);
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(ep).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the user can enter the directory";
    EXPECT_TRUE((*server)->Close());
    EXPECT_FALSE(fs::exists(ep));
  }
}

TEST(Listen, ManifestIsValidatedBeforeAnyPipe) {
  auto m = testing_pipe::ValidManifest();
  m.Complete = false;
  auto server = ListenWithPlugins("{}", m);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Text(), "invalid plugin manifest");
}

struct Exchanged {
  base::Result<> result;
  std::string received;  // the config message as the browser read it
  std::optional<plugins::LoadResult> plugins;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "configipc-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Exchanged Run(const std::string& scenario, std::string_view config = "{}",
                std::optional<plugins::Manifest> manifest = std::nullopt) {
    auto server = manifest ? ListenWithPlugins(config, *manifest, {10s}) : Listen(config, {10s});
    if (!server) return {base::Fail(server.error()), "", std::nullopt};
    auto chrome =
        StartChrome((*server)->Endpoint(), scenario, {"LUMRIK_FAKE_CHROME_RECEIVED=" + dir_});
    Exchanged out{(*server)->Exchange(base::Context::Background(), chrome->Pid()), "",
                  (*server)->PluginResult()};
    (void)chrome->Kill();
    std::ifstream in(fs::path(dir_) / (std::to_string(chrome->Pid()) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    out.received = text.str();
    return out;
  }

  std::string dir_;
};

TEST_F(ExchangeTest, TheConfigurationTravelsCompactWithItsRevision) {
  const std::string config = "  {\"a\": \"<b&c>\", \"n\": 1.0}\n";
  auto r = Run(R"({"pipe":"apply"})", config);
  ASSERT_TRUE(r.result) << r.result.error().Text();
  EXPECT_EQ(r.received, "{\"version\":2,\"type\":\"config\",\"revision\":\"" +
                            base::Sha256Hex("{\"a\": \"<b&c>\", \"n\": 1.0}") +
                            "\",\"config\":{\"a\":\"\\u003cb\\u0026c\\u003e\",\"n\":1.0}}");
  EXPECT_FALSE(r.plugins);
}

TEST_F(ExchangeTest, ProtocolTable) {
  struct Case {
    const char* pipe;
    bool manifest;
    std::string error;
  };
  const Case cases[] = {
      {"apply", false, ""},
      {"plugins-null", false, ""},
      {"reject", false, "browser rejected fingerprint configuration"},
      {"hello-extra", false, kProtocol + "invalid hello"},
      {"hello-v1", false, kProtocol + "invalid hello"},
      {"hello-trailing", false, kProtocol + "invalid hello"},
      {"frame-zero", false, "read fingerprint IPC hello: frame length 0 is outside 1..1048576"},
      {"frame-huge", false,
       "read fingerprint IPC hello: frame length 1048577 is outside 1..1048576"},
      {"wrong-revision", false, kProtocol + "invalid config_applied"},
      {"applied-extra", false, kProtocol + "invalid config_applied"},
      {"error-other-code", false, kProtocol + "invalid error response"},
      {"version3", false, kProtocol + "invalid response envelope"},
      {"unknown-type", false, kProtocol + "unexpected response type"},
      {"plugins-unexpected", false, kProtocol + "unexpected plugin result without manifest"},
      {"apply", true, ""},
      {"plugins-missing", true, kProtocol + "missing plugin result"},
      {"plugins-null", true, kProtocol + "missing plugin result"},
      {"reject", true, "browser rejected fingerprint configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pipe) + (c.manifest ? " with manifest" : ""));
    auto r = Run(fmt::format(R"({{"pipe":"{}"}})", c.pipe), "{}",
                 c.manifest ? std::optional(testing_pipe::ValidManifest()) : std::nullopt);
    EXPECT_EQ(TextOf(r.result), c.error);
    if (r.result) continue;
    // Each refusal keeps its identity for the caller.
    const bool refused = c.error == ErrInvalidConfiguration.Text();
    EXPECT_EQ(r.result.error().Is(ErrInvalidConfiguration), refused);
    EXPECT_EQ(r.result.error().Is(ErrProtocol), c.error.starts_with(kProtocol));
    EXPECT_FALSE(r.plugins);
  }
}

TEST_F(ExchangeTest, PluginLoadResultIsCheckedAgainstTheManifest) {
  struct Case {
    const char* plugins;
    std::string error, state;
  };
  const Case cases[] = {
      {"loaded", "", "applied"},
      {"failed", "", "failed"},
      {"contradict", kProtocol + "plugin result state contradicts item outcomes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugins);
    auto r =
        Run(fmt::format(R"({{"plugins":"{}"}})", c.plugins), "{}", testing_pipe::ValidManifest());
    EXPECT_EQ(TextOf(r.result), c.error);
    EXPECT_EQ(r.plugins ? r.plugins->State : "", c.state);
    if (r.result) {
      EXPECT_NE(r.received.find("\"plugins\":{\"version\":1,"), std::string::npos);
    }
  }
}

TEST(Exchange, OnlyTheStartedBrowserIsServed) {
  auto server = Listen("{\"secret\":1}");
  ASSERT_TRUE(server);
  const std::string ep = (*server)->Endpoint();
  // A process of the same user connects first: it must learn nothing.
  const int foreign = testing_pipe::Connect(ep);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::send(foreign, "\0\0\0\x1c{\"version\":2,\"type\":\"hello\"}", 32, MSG_NOSIGNAL), 32);
  auto chrome = StartChrome(ep, R"({"pipe":"apply"})");
  EXPECT_TRUE((*server)->Exchange(base::Context::Background(), chrome->Pid()));
  char buf[16];
  EXPECT_LE(::recv(foreign, buf, sizeof buf, 0), 0) << "disconnected without a configuration";
  ::close(foreign);
  // After the browser was accepted no further client finds the pipe.
  EXPECT_EQ(testing_pipe::Connect(ep), -1);
  EXPECT_FALSE(fs::exists(ep));
  (void)chrome->Kill();
}

TEST(Exchange, DeadlinesAndCancellation) {
  struct Case {
    const char* what;
    const char* pipe;
    std::chrono::milliseconds server_timeout;
    std::optional<std::chrono::milliseconds> ctx_timeout;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"never connects", "never-connect", 200ms, std::nullopt, false,
       "fingerprint IPC exchange timed out"},
      {"connects and stays silent", "silent", 200ms, std::nullopt, false,
       "fingerprint IPC exchange timed out"},
      {"caller's earlier deadline", "silent", 10s, 200ms, false, "context deadline exceeded"},
      {"caller's earlier deadline, no client", "never-connect", 10s, 200ms, false,
       "context deadline exceeded"},
      {"caller cancels", "silent", 10s, std::nullopt, true, "context canceled"},
      {"deadline passed before the exchange", "apply", 0ms, std::nullopt, false,
       "fingerprint IPC exchange timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Listen("{}", {c.server_timeout});
    ASSERT_TRUE(server);
    auto chrome = StartChrome((*server)->Endpoint(), fmt::format(R"({{"pipe":"{}"}})", c.pipe));
    auto [ctx, cancel] = c.ctx_timeout
                             ? base::WithTimeout(base::Context::Background(), *c.ctx_timeout)
                             : base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) canceller = std::thread([&cancel] { cancel(); });
    EXPECT_EQ(TextOf((*server)->Exchange(ctx, chrome->Pid())), c.error);
    if (canceller.joinable()) canceller.join();
    // The outcome is fixed: a later call returns it without touching the pipe.
    EXPECT_EQ(TextOf((*server)->Exchange(base::Context::Background(), chrome->Pid())), c.error);
    (void)chrome->Kill();
  }
}

TEST(Exchange, WithoutEndpoint) {
  Server server;
  EXPECT_EQ(TextOf(server.Exchange(base::Context::Background(), 1)),
            "fingerprint IPC server is not initialized");
  EXPECT_EQ(server.Endpoint(), "");
  EXPECT_TRUE(server.Close());
}

TEST(Frames, LengthLimits) {
  EXPECT_EQ(TextOf(ValidFrameLength(0)), "frame length 0 is outside 1..1048576");
  EXPECT_EQ(TextOf(ValidFrameLength(MaxFrameSize + 1)),
            "frame length 1048577 is outside 1..1048576");
  EXPECT_EQ(*EncodeFrame("ab"), std::string("\0\0\0\2ab", 6));
}

}  // namespace
}  // namespace lumrik::configipc

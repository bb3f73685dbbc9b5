// What the channel and relay tests share: a Portvane stand-in driven by a real service,
// the small proxies and servers of testing/upstreamproxy, the proxy settings file, and
// plain loopback sockets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/child_test.hpp"
#include "launcher/internal/portvane/portvane.hpp"
#include "launcher/internal/portvane/testkit_test.hpp"

namespace lumrik::portvane::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A helper of testing/upstreamproxy running as a child; it prints its port first.
class Helper {
 public:
  Helper(const std::vector<std::string>& args, const fs::path& journal) : journal_(journal) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    base::ProcessOptions po;
    po.path = std::string(LUMRIK_BIN_DIR) + "/upstreamproxy";
    po.args = args;
    po.args.insert(po.args.end(), {"--journal", journal.string()});
    po.kill_on_parent_exit = true;
    auto p = base::Process::StartWithOutput(po, fds[1], -1);
    close(fds[1]);
    if (!p) {
      close(fds[0]);
      throw std::runtime_error(p.error().Text());
    }
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = std::stoi(line);
  }
  std::uint32_t port() const { return port_; }
  std::vector<json> Journal() const { return ReadJournal(journal_); }

 private:
  fs::path journal_;
  std::unique_ptr<base::Process> proc_;
  std::uint32_t port_ = 0;
};

// A blocking loopback client with a receive limit, so a broken relay fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(std::uint32_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // A relay that already closed must fail the test, not end it with SIGPIPE.
  void Send(std::string_view s) { (void)!send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // Reads until `until` has arrived or the peer ends; gives what arrived.
  std::string ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf_.append(tmp, n);
    }
    auto at = buf_.find(until);
    std::size_t take = at == std::string::npos ? buf_.size() : at + until.size();
    std::string out = buf_.substr(0, take);
    buf_.erase(0, take);
    return out;
  }
  // Everything until the peer ends; eof tells whether it did end (not a time-out).
  std::string ReadAll(bool* eof = nullptr) {
    std::string out = std::exchange(buf_, {});
    while (true) {
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n == 0) {
        if (eof) *eof = true;
        return out;
      }
      if (n < 0) {
        if (eof) *eof = false;
        return out;
      }
      out.append(tmp, n);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The Base64 part of a Basic credential.
inline std::string Basic(std::string_view user, std::string_view pass) {
  return BasicCredentials(user, pass).substr(6);
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("gateway-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "base");
    fs::create_directories(root_ / "appdata");
    // The proxy settings come from our own file only.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      base::testsupport::UnsetEnv(v);
    base::testsupport::SetEnv("LOCALAPPDATA", (root_ / "appdata").string());
    opts_.ExePath = std::string(LUMRIK_BIN_DIR) + "/Portvane";
    opts_.BaseDir = (root_ / "base").string();
    opts_.ConfigDir = (root_ / "base" / "Config").string();
    opts_.LogDir = (root_ / "base" / "Logs").string();
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(root_);
  }

  // A start whose API port another process took is redone on a clean journal, so that
  // the test sees one child, as it would on a quiet machine.
  Service& StartService() {
    const fs::path journal = root_ / "base" / "journal.jsonl";
    for (int attempt = 1;; ++attempt) {
      svc_ = NewService(opts_);
      auto started = svc_->Start(Deadline(10s));
      EXPECT_TRUE(started) << started.error().Text();
      if (!started || attempt == 3 || !APIPortWasTaken(journal, 0)) return *svc_;
      (void)svc_->Stop(Deadline(3s));
      svc_.reset();  // joins the supervision: no child of this service is left to journal
      fs::remove(journal);
    }
  }

  // Written beside and renamed over, as a settings change appears to the watch.
  void SystemProxy(const std::string& proxy, const std::string& bypass = "") {
    json doc = {
        {"autoDetect", false}, {"autoConfigURL", ""}, {"proxy", proxy}, {"proxyBypass", bypass}};
    fs::path tmp = root_ / "appdata" / "settings.tmp";
    std::ofstream(tmp) << doc.dump();
    fs::rename(tmp, root_ / "appdata" / "Internet Settings.json");
  }

  void Knobs(const json& k) { std::ofstream(root_ / "base" / "standin.json") << k.dump(); }

  std::vector<json> Journal(const std::string& mode = "") const {
    std::vector<json> out;
    for (auto& j : ReadJournal(root_ / "base" / "journal.jsonl"))
      if (mode.empty() || j["mode"] == mode) out.push_back(j);
    return out;
  }
  // "rmi tag" lines of the API commands, with "!" for a failed one, from entry `from` on.
  std::vector<std::string> Commands(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto api = Journal("api");
    for (std::size_t i = from; i < api.size(); ++i) {
      const auto& j = api[i];
      std::string line = j["command"].get<std::string>();
      std::string cmd = line;
      if (cmd.rfind("rm", 0) == 0) line += " " + j["args"][0].get<std::string>();
      if (j.value("exit", 1) != 0) line = "!" + line;
      out.push_back(line);
    }
    return out;
  }
  json Body(const json& entry) const {
    return json::parse(ReadFile(entry["body_copy"].get<std::string>()));
  }

  base::Context Deadline(std::chrono::milliseconds d) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
    keep_.push_back(std::move(cancel));
    return ctx;
  }

  std::string Helpers() const { return (root_ / "helpers.jsonl").string(); }

  // curl as the browser would use the channel: SOCKS5 with the name resolved remotely.
  base::RunOutput Curl(std::uint32_t channelPort, std::uint32_t echoPort,
                       const std::string& data = "hello") {
    base::ProcessOptions po;
    po.path = "/usr/bin/curl";
    po.args = {"-sS",
               "--max-time",
               "15",
               "-x",
               fmt::format("socks5h://127.0.0.1:{}", channelPort),
               "--data-binary",
               data,
               fmt::format("http://localhost:{}/", echoPort)};
    base::RunOutput out;
    auto ran = base::Run(Deadline(30s), po, out);
    EXPECT_TRUE(ran) << ran.error().Text();
    return out;
  }

  // Kills the running Portvane and holds its replacement before readiness, so `between`
  // runs once the old child is gone and before the channels come back. Returns after the
  // restore has finished.
  void KillAndRestore(const std::function<void()>& between, const std::string& channelID) {
    fs::path gate = root_ / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    Knobs({{"ready_gate", gate.string()}});
    int pid = Journal("run").back()["pid"];
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int fd = open(gate.c_str(), O_WRONLY);  // waits for the new child
    ASSERT_GE(fd, 0);
    between();
    close(fd);
    (void)svc_->Channel(channelID);  // waits for the restart, which holds the removal lock
    fs::remove(gate);
  }

  fs::path root_;
  Options opts_;
  std::unique_ptr<Service> svc_;
  std::vector<base::Canceler> keep_;
};

}  // namespace lumrik::portvane::testkit

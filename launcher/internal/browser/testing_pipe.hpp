// Test support for the configuration pipe: a valid plugin manifest and the start of the
// Chromium stand-in as the browser on the other end.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "launcher/internal/plugins/plugins.hpp"

extern char** environ;

namespace lumrik::testing_pipe {

inline plugins::Manifest ValidManifest() {
  plugins::SnapshotItem snap;
  snap.UUID = "11111111-1111-4111-8111-111111111111";
  snap.ExtensionID = "abcdefghijklmnopabcdefghijklmnop";
  snap.Revision = 3;
  snap.VersionID = "22222222-2222-4222-8222-222222222222";
  snap.Version = "1.2.3";
  plugins::ManifestItem item{snap.UUID,     snap.ExtensionID,
                             snap.Revision, snap.VersionID,
                             snap.Version,  {"/cache/a.crx", "crx", std::string(64, 'a'), 10, ""}};
  plugins::Manifest m;
  m.RequestID = std::string(32, 'f');
  m.EnvironmentUUID = "33333333-3333-4333-8333-333333333333";
  m.SnapshotDigest = plugins::Digest({snap});
  m.Plugins = std::vector<plugins::ManifestItem>{item};
  return m;
}

inline std::string ChromePath() { return std::string(LUMRIK_BIN_DIR) + "/chrome"; }

// The stand-in started directly (no launcher), talking `scenario` on `endpoint`.
inline std::unique_ptr<base::Process> StartChrome(const std::string& endpoint,
                                                  const std::string& scenario,
                                                  std::vector<std::string> extra_env = {}) {
  base::ProcessOptions options;
  options.path = ChromePath();
  options.args = {"--ep=" + endpoint};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("LUMRIK_FAKE_CHROME_SCENARIO=" + scenario);
  for (auto& e : extra_env) env.push_back(std::move(e));
  options.environment = std::move(env);
  auto p = base::Process::Start(options);
  if (!p) throw std::runtime_error(p.error().Text());
  return std::move(*p);
}

// A client of this process on the endpoint; -1 when it cannot connect.
inline int Connect(const std::string& endpoint) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lumrik::testing_pipe

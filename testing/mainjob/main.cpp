// The main job's stand-ins as one program: starts them, writes the launcher's config.json
// and a shell file with what the main job prints, says "ready" on standard output, and
// stops every stand-in when SIGTERM or SIGHUP arrives. A Ctrl-C meant for the launcher
// beside it is ignored: the launcher's own shutdown still needs the cloud.
//   lumrik_standins --config FILE --env FILE
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/mainjob/standins.hpp"

namespace mj = lumrik::testing::mainjob;

namespace {

// Single quotes for a POSIX shell.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, env;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--config") config = args[i + 1];
    if (args[i] == "--env") env = args[i + 1];
  }
  if (config.empty() || env.empty() || args.size() != 4) {
    std::fprintf(stderr, "usage: lumrik_standins --config FILE --env FILE\n");
    return 2;
  }
  // Blocked before any thread starts, so that only the wait below takes them (the
  // children get the default handling back).
  signal(SIGINT, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = mj::StandIns::Start();
  if (!started) {
    std::fprintf(stderr, "stand-ins did not start: %s\n", started.error().Text().c_str());
    return 1;
  }
  const auto& s = **started;
  const std::string vars = "STANDIN_CLOUD_URL=" + shellQuoted(s.CloudURL()) + "\n" +
                           "STANDIN_API_KEY=" + shellQuoted(mj::kAPIKey) + "\n" +
                           "STANDIN_TOKEN=" + shellQuoted(mj::kToken) + "\n" +
                           "STANDIN_USER_ID=" + shellQuoted(mj::kUserID) + "\n" +
                           "STANDIN_ENVIRONMENT_ID=" + shellQuoted(mj::kEnvironmentID) + "\n" +
                           "STANDIN_PROXY_PORT=" + std::to_string(s.UpstreamProxyPort()) + "\n" +
                           "STANDIN_RELEASE_MANIFEST=" + shellQuoted(s.ReleaseManifestURL()) + "\n";
  if (!writeFile(config, s.Config().dump(2) + "\n") || !writeFile(env, vars)) {
    std::fprintf(stderr, "cannot write %s or %s\n", config.c_str(), env.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

// Prints the time of the update download (transfer, resume bookkeeping and the SHA-256
// check of the whole file) for an archive of --mib MiB served on loopback, and the same
// file fetched by curl, with the ratio of the two.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "base/sha256.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"
#include "testing/releaseserver/releaseserver.hpp"

namespace fs = std::filesystem;
using namespace lumrik;

int main(int argc, char** argv) {
  std::int64_t mib = 512;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::atoll(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::string archive(std::size_t(mib) << 20, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(archive.data() + i, &v, 8);
  }
  const std::string digest = base::Sha256Hex(archive);
  auto server = testing::releaseserver::Server::Start();
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  (*server)->Put("/a.zip", std::move(archive));
  const fs::path dir = fs::temp_directory_path() / "lumrik-update-bench";
  fs::create_directories(dir);
  const auto client = autoupdate::NewSystemHTTPClient(std::chrono::milliseconds(0));
  double ours = 1e300, theirs = 1e300;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(dir / "ours.zip");
    autoupdate::DownloadRequest req;
    req.url = (*server)->URL("/a.zip");
    req.path = (dir / "ours.zip").string();
    req.size = mib << 20;
    req.sha256 = digest;
    req.user_agent = "bench";
    req.origin = (*server)->Origin();
    auto t0 = std::chrono::steady_clock::now();
    auto done = autoupdate::Download(*client, base::Context::Background(), req);
    const double a = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) {
      std::fprintf(stderr, "download: %s\n", done.error().Text().c_str());
      return 1;
    }
    fs::remove(dir / "curl.zip");
    const std::string cmd = "curl -s -o '" + (dir / "curl.zip").string() + "' '" + req.url + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    const double b = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
  }
  fs::remove_all(dir);
  std::printf("update download of %lld MiB (best of %d): %.3f s (%.0f MiB/s) incl. SHA-256\n",
              static_cast<long long>(mib), rounds, ours, double(mib) / ours);
  std::printf("curl of the same file:                 %.3f s (%.0f MiB/s)\n", theirs,
              double(mib) / theirs);
  std::printf("ratio (ours / curl): %.2f\n", ours / theirs);
  return 0;
}

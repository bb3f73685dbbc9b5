// A cached package is hashed again at every preparation instead of being trusted by its
// name: this is what that costs for a package of the largest allowed size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/sha256.hpp"
#include "launcher/internal/plugins/cache.hpp"

namespace {

namespace fs = std::filesystem;

void BM_VerifyLargestPackage(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "plugins-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path dir(pattern);
  const std::string bytes(static_cast<std::size_t>(lumrik::plugins::MaxPackageBytes), 'p');
  const std::string path = (dir / "package.crx").string();
  std::ofstream(path, std::ios::binary) << bytes;
  lumrik::plugins::Package package{.Format = "crx",
                                   .SHA256 = lumrik::base::Sha256Hex(bytes),
                                   .SizeBytes = lumrik::plugins::MaxPackageBytes};
  for (auto _ : state) {
    auto ok = lumrik::plugins::VerifyPackage(lumrik::base::Context::Background(), path, package);
    if (!ok.has_value() || !*ok) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(state.iterations() * lumrik::plugins::MaxPackageBytes);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_VerifyLargestPackage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

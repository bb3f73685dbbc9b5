// Throughput and peak memory of CreateArchive and stageArchive on a generated profile of
// many small and a few large files, next to "zip -r -6" and "unzip" of the same tree in
// the same run. Ratios above 1 mean the product is faster than the tool.
//
//   archive_bench [--size-mib N] [--large-files N] [--dir PATH] [--keep]
//
// The default is the 1 GiB profile; a smaller --size-mib gives a quick run.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher/internal/profilesync/archive.hpp"

extern char** environ;

namespace fs = std::filesystem;
using lumrik::profilesync::CreateArchive;
using lumrik::profilesync::stageArchive;
using lumrik::profilesync::storageComponents;

namespace {

// Browser storage is neither text nor noise: pieces of repeated records between random
// runs compress about as well as real LevelDB and IndexedDB files.
std::string content(std::mt19937_64& gen, std::size_t n) {
  static const std::string record =
      "{\"key\":\"https://example.org/session\",\"value\":\"0123456789abcdef\"}";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (gen() % 3 == 0) {
      for (int i = 0; i < 64 && out.size() < n; ++i) out.push_back(static_cast<char>(gen()));
    } else {
      out.append(record, 0, std::min(record.size(), n - out.size()));
    }
  }
  return out;
}

std::uint64_t generateProfile(const fs::path& profile, std::uint64_t totalBytes, int largeFiles) {
  std::mt19937_64 gen(42);
  std::uint64_t written = 0;
  const std::uint64_t largeShare = totalBytes / 2;
  for (int i = 0; i < largeFiles; ++i) {
    fs::path p = profile / storageComponents[static_cast<std::size_t>(i) % 2].Directory / "large" /
                 ("blob-" + std::to_string(i) + ".ldb");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::uint64_t size = largeShare / static_cast<std::uint64_t>(largeFiles);
    for (std::uint64_t done = 0; done < size;) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - done));
      std::string data = content(gen, piece);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      done += piece;
    }
    written += size;
  }
  for (std::size_t n = 0; written < totalBytes; ++n) {
    const auto& component = storageComponents[n % storageComponents.size()];
    fs::path p = profile / component.Directory / ("dir" + std::to_string(n % 97)) /
                 ("f" + std::to_string(n));
    fs::create_directories(p.parent_path());
    std::size_t size = 512 + static_cast<std::size_t>(gen() % (64 * 1024));
    std::string data = content(gen, size);
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    written += size;
  }
  return written;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakKiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// Runs a tool to its end in dir; its wall time in seconds, or -1.
double runTool(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = args;
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMiB = 1024;
  int largeFiles = 4;
  fs::path dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc)
      sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--large-files" && i + 1 < argc)
      largeFiles = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--large-files N] [--dir PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "archive-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  const fs::path userData = dir / "BrowserEnvs" / "source";
  const fs::path target = dir / "BrowserEnvs" / "target";
  fs::create_directories(target);
  const std::uint64_t bytes = generateProfile(userData / "Default", sizeMiB << 20, largeFiles);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(userData)) files += e.is_regular_file();
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("profile: %.0f MiB in %zu files (%d large)\n", mib, files, largeFiles);
  const long baseline = peakKiB(RUSAGE_SELF);

  const fs::path theirs = dir / "tool.zip";
  std::vector<std::string> zipArgs = {"zip", "-r", "-6", "-q", theirs.string()};
  for (const auto& c : storageComponents)
    if (fs::exists(userData / "Default" / c.Directory)) zipArgs.emplace_back(c.Directory);
  const double zip = runTool(zipArgs, userData / "Default");
  const fs::path unzipDir = dir / "unzipped";
  fs::create_directories(unzipDir);
  const double unzip =
      runTool({"unzip", "-q", "-o", theirs.string(), "-d", unzipDir.string()}, dir);
  // Before our own runs: a child starts with its parent's high-water mark.
  const long toolPeak = peakKiB(RUSAGE_CHILDREN);

  const fs::path ours = dir / "cache.zip";
  auto t = std::chrono::steady_clock::now();
  if (auto r = CreateArchive(userData.string(), ours.string()); !r) {
    std::fprintf(stderr, "CreateArchive: %s\n", r.error().Text().c_str());
    return 1;
  }
  const double create = seconds(t);
  const long afterCreate = peakKiB(RUSAGE_SELF);

  t = std::chrono::steady_clock::now();
  auto staged = stageArchive(target.string(), ours.string());
  if (!staged) {
    std::fprintf(stderr, "stageArchive: %s\n", staged.error().Text().c_str());
    return 1;
  }
  const double stage = seconds(t);
  const long afterStage = peakKiB(RUSAGE_SELF);
  fs::remove_all(staged->staging);

  std::printf("archive size: ours %.1f MiB, zip %.1f MiB\n",
              static_cast<double>(fs::file_size(ours)) / (1 << 20),
              zip < 0 ? 0.0 : static_cast<double>(fs::file_size(theirs)) / (1 << 20));
  std::printf("create: %.2f s (%.0f MiB/s); zip -r -6: %.2f s; ratio zip/create %.2f\n", create,
              mib / create, zip, zip / create);
  std::printf("stage:  %.2f s (%.0f MiB/s); unzip: %.2f s; ratio unzip/stage %.2f\n", stage,
              mib / stage, unzip, unzip / stage);
  std::printf(
      "peak RSS: before %ld KiB, after create %ld KiB, after stage %ld KiB; tools %ld KiB\n",
      baseline, afterCreate, afterStage, toolPeak);
  if (!keep) fs::remove_all(dir);
  return 0;
}

// Throughput and peak memory of CreateArchive and StageArchive on generated profiles of
// many small and a few large files, next to "zip -r -6" and "unzip" of the same tree in
// the same run. Ratios above 1 mean the product is faster than the tool.
//
//   archive_bench [--size-mib N] [--files N] [--large-files N] [--rounds N] [--dir PATH]
//                 [--keep]
//
// Without --size-mib or --files it measures three profiles: a base one, one with four
// times the bytes and the same files, and one with four times the files and the same
// bytes, so that the cost per byte and the cost per file show separately.
//
// Every measured run, ours included, is a child process of a parent that stays small: a
// child's peak RSS counts its parent's high-water mark at the spawn, so a bench that ran
// the archive in its own process would charge its peak to the tools that run after it.
// The tool and ours alternate which goes first, after one untimed pass that warms the
// page cache.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
using lumrik::profilesync::kStorageComponents;
using lumrik::profilesync::StageArchive;

namespace {

// Browser storage is neither text nor noise: pieces of repeated records between random
// runs compress about as well as real LevelDB and IndexedDB files.
void appendContent(std::string& out, std::mt19937_64& gen, std::size_t n) {
  static const std::string record =
      "{\"key\":\"https://example.org/session\",\"value\":\"0123456789abcdef\"}";
  out.clear();
  while (out.size() < n) {
    if (gen() % 3 == 0) {
      for (int i = 0; i < 64 && out.size() < n; ++i) out.push_back(static_cast<char>(gen()));
    } else {
      out.append(record, 0, std::min(record.size(), n - out.size()));
    }
  }
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Profile {
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Half the bytes in largeFiles files, the other half in smallFiles files of random sizes
// around their mean.
Profile generateProfile(const fs::path& profile, std::uint64_t totalBytes, std::size_t smallFiles,
                        int largeFiles) {
  std::mt19937_64 gen(42);
  Profile made;
  std::string data;
  const std::uint64_t largeShare = largeFiles > 0 ? totalBytes / 2 : 0;
  for (int i = 0; i < largeFiles; ++i) {
    fs::path p = profile / kStorageComponents[static_cast<std::size_t>(i) % 2].Directory / "large" /
                 ("blob-" + std::to_string(i) + ".ldb");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::uint64_t size = largeShare / static_cast<std::uint64_t>(largeFiles);
    for (std::uint64_t done = 0; done < size;) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - done));
      appendContent(data, gen, piece);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      done += piece;
    }
    made.bytes += size;
    ++made.files;
  }
  const std::uint64_t mean = (totalBytes - largeShare) / std::max<std::size_t>(smallFiles, 1);
  for (std::size_t n = 0; n < smallFiles; ++n) {
    const auto& component = kStorageComponents[n % kStorageComponents.size()];
    fs::path p = profile / component.Directory / ("dir" + std::to_string(n % 97)) /
                 ("f" + std::to_string(n));
    if (n < kStorageComponents.size() * 97) fs::create_directories(p.parent_path());
    std::size_t size = static_cast<std::size_t>(mean / 2 + (mean > 0 ? gen() % mean : 0));
    appendContent(data, gen, size);
    writeFile(p, data);
    made.bytes += size;
    ++made.files;
  }
  return made;
}

struct Run {
  double seconds = -1;  // -1: the program failed
  long peakKiB = 0;
};

// Runs a program to its end in dir, with its wall time and its own peak RSS.
Run runChild(const std::vector<std::string>& args, const fs::path& dir) {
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
  if (rc != 0) return {};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
          ru.ru_maxrss};
}

// The operations a child runs for the parent: "create USERDATA ZIP", "stage TARGET ZIP",
// and "idle", which only shows the peak of the loaded program.
int childMain(int argc, char** argv) {
  std::string op = argv[2];
  if (op == "idle") return 0;
  if (argc != 5) return 2;
  if (op == "create") {
    if (auto r = CreateArchive(argv[3], argv[4]); !r) {
      std::fprintf(stderr, "CreateArchive: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "stage") {
    if (auto r = StageArchive(argv[3], argv[4]); !r) {
      std::fprintf(stderr, "StageArchive: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}

void keepBest(Run& best, const Run& r) {
  if (r.seconds < 0) {
    best.seconds = -1;
    return;
  }
  if (best.peakKiB == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
  best.peakKiB = std::max(best.peakKiB, r.peakKiB);
}

void clearDirectory(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

struct Shape {
  std::uint64_t mib;
  std::size_t smallFiles;
};

bool measure(const fs::path& self, const fs::path& dir, const Shape& shape, int largeFiles,
             int rounds, long idleKiB) {
  const fs::path userData = dir / "BrowserEnvs" / "source";
  const fs::path target = dir / "BrowserEnvs" / "target";
  const fs::path unzipDir = dir / "unzipped";
  fs::remove_all(dir / "BrowserEnvs");
  fs::remove_all(unzipDir);
  fs::create_directories(target);
  fs::create_directories(unzipDir);
  const Profile made =
      generateProfile(userData / "Default", shape.mib << 20, shape.smallFiles, largeFiles);
  const double mib = static_cast<double>(made.bytes) / (1 << 20);
  std::printf("\nprofile: %.0f MiB in %zu files (%d large)\n", mib, made.files, largeFiles);

  const fs::path theirs = dir / "tool.zip";
  const fs::path ours = dir / "cache.zip";
  std::vector<std::string> zipArgs = {"zip", "-r", "-6", "-q", theirs.string()};
  for (const auto& c : kStorageComponents)
    if (fs::exists(userData / "Default" / c.Directory)) zipArgs.emplace_back(c.Directory);
  const std::vector<std::string> unzipArgs = {"unzip",         "-q", "-o",
                                              theirs.string(), "-d", unzipDir.string()};
  const std::vector<std::string> createArgs = {self.string(), "--child", "create",
                                               userData.string(), ours.string()};
  const std::vector<std::string> stageArgs = {self.string(), "--child", "stage", target.string(),
                                              ours.string()};

  // Untimed: brings the tree and both archives into the page cache.
  fs::remove(theirs);
  if (runChild(zipArgs, userData / "Default").seconds < 0 ||
      runChild(createArgs, dir).seconds < 0) {
    std::fprintf(stderr, "the untimed warm-up failed\n");
    return false;
  }
  Run zip, create, unzip, stage;
  for (int r = 0; r < rounds; ++r) {
    auto zipOnce = [&] {
      fs::remove(theirs);
      keepBest(zip, runChild(zipArgs, userData / "Default"));
    };
    auto createOnce = [&] { keepBest(create, runChild(createArgs, dir)); };
    auto unzipOnce = [&] {
      keepBest(unzip, runChild(unzipArgs, dir));
      clearDirectory(unzipDir);
    };
    auto stageOnce = [&] {
      keepBest(stage, runChild(stageArgs, dir));
      clearDirectory(target);
    };
    if (r % 2 == 0) {
      zipOnce(), createOnce(), unzipOnce(), stageOnce();
    } else {
      createOnce(), zipOnce(), stageOnce(), unzipOnce();
    }
  }
  if (zip.seconds < 0 || create.seconds < 0 || unzip.seconds < 0 || stage.seconds < 0) {
    std::fprintf(stderr, "a measured run failed\n");
    return false;
  }
  const double files = static_cast<double>(made.files);
  const double budgetKiB = 16 * 1024 + 0.3 * files;
  std::printf("archive size: ours %.1f MiB, zip %.1f MiB\n",
              static_cast<double>(fs::file_size(ours)) / (1 << 20),
              static_cast<double>(fs::file_size(theirs)) / (1 << 20));
  std::printf("create: %.2f s (%.0f MiB/s); zip -r -6: %.2f s; ratio zip/create %.2f\n",
              create.seconds, mib / create.seconds, zip.seconds, zip.seconds / create.seconds);
  std::printf("stage:  %.2f s (%.0f MiB/s); unzip: %.2f s; ratio unzip/stage %.2f\n", stage.seconds,
              mib / stage.seconds, unzip.seconds, unzip.seconds / stage.seconds);
  auto memory = [&](const char* what, const Run& run, const char* tool, const Run& theirsRun) {
    const long above = run.peakKiB - idleKiB;
    std::printf(
        "peak RSS %s: %ld KiB, %ld KiB above idle (%.2f KiB per file; goal %.0f KiB: %s); "
        "%s %ld KiB\n",
        what, run.peakKiB, above, static_cast<double>(above) / files, budgetKiB,
        static_cast<double>(above) <= budgetKiB ? "met" : "missed", tool, theirsRun.peakKiB);
  };
  memory("create", create, "zip", zip);
  memory("stage ", stage, "unzip", unzip);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") return childMain(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  std::uint64_t sizeMiB = 0;
  std::size_t smallFiles = 0;
  int largeFiles = 4;
  int rounds = 2;
  fs::path dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc)
      sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--files" && i + 1 < argc)
      smallFiles = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--large-files" && i + 1 < argc)
      largeFiles = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--size-mib N] [--files N] [--large-files N] [--rounds N] "
                   "[--dir PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<Shape> shapes;
  if (sizeMiB == 0 && smallFiles == 0) {
    shapes = {{256, 8000}, {1024, 8000}, {256, 32000}};
  } else {
    shapes = {{sizeMiB ? sizeMiB : 256, smallFiles ? smallFiles : 8000}};
  }
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "archive-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  // The children run in other directories: a relative --dir would point elsewhere.
  dir = fs::absolute(dir);
  fs::create_directories(dir);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const Run idle = runChild({self.string(), "--child", "idle"}, dir);
  std::printf(
      "peak RSS of the idle child: %ld KiB; rounds: %d, the best time and the highest "
      "peak of each\n",
      idle.peakKiB, rounds);
  bool ok = true;
  for (const Shape& shape : shapes)
    ok = measure(self, dir, shape, largeFiles, rounds, idle.peakKiB) && ok;
  if (!keep) fs::remove_all(dir);
  return ok ? 0 : 1;
}

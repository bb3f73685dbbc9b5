// The Updater: installs a staged update while the launcher is gone, under a journal that
// lets a later run roll an interrupted installation back (or finish a committed one), and
// starts the updated launcher, rolling back when it does not report healthy in time.
//
// Installation steps, each one atomic on disk:
//   1. the recovery head names the transaction (the launcher then starts recovery first);
//   2. the journal lists every target; new content is staged beside each as *.lumrik-new;
//   3. each target is renamed to *.lumrik-old, then its new content renamed into place;
//   4. the restarted launcher reports healthy (or the swap is rolled back);
//   5. commit: old content removed, then the journal, then the head; result.json written.
// A run that finds a journal rolls back unless it says committed, then cleans up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::updater {

// The whole program; the exit code.
int Run(const std::vector<std::string>& args);

// The bootstrap session on standard input and output (protocol 1).
int RunBootstrap(const std::vector<std::string>& args);

namespace detail {
// A whole file's bytes.
base::Result<std::string> ReadAll(const std::string& path);
}  // namespace detail

// Limits the DLL search to the system directory (Windows); nothing on POSIX.
void HardenLibrarySearch();

struct JournalEntry {
  std::string Target;
  std::string Kind;  // "file" or "dir"
  bool Existed = false;
};

struct Journal {
  std::int64_t Schema = 1;
  std::string TransactionID;
  std::string Phase;  // "prepared", "staged", "swapping", "swapped", "committed"
  std::string TargetVersion;
  std::vector<JournalEntry> Entries;
};

struct Result {
  std::string Status;  // "success", "rolled_back" or "failed"
  std::string Version;
  std::string Error;
};

}  // namespace lumrik::updater

namespace lumrik::base::json {
template <>
struct Record<updater::JournalEntry> {
  using E = updater::JournalEntry;
  static constexpr auto fields = std::tuple{Field("target", &E::Target), Field("kind", &E::Kind),
                                            Field("existed", &E::Existed)};
};
template <>
struct Record<updater::Journal> {
  using J = updater::Journal;
  static constexpr auto fields =
      std::tuple{Field("schema", &J::Schema), Field("transaction_id", &J::TransactionID),
                 Field("phase", &J::Phase), Field("target_version", &J::TargetVersion),
                 Field("entries", &J::Entries)};
};
template <>
struct Record<updater::Result> {
  using R = updater::Result;
  static constexpr auto fields =
      std::tuple{Field("status", &R::Status), Field("version", &R::Version, kOmitEmpty),
                 Field("error", &R::Error, kOmitEmpty)};
};
}  // namespace lumrik::base::json

// Starting the outside Updater: the capability probe, the start approved through a
// handshake file, the argument rules of its command lines, the identity of a running
// Updater (process ID with creation time), the environment children get, and the framed
// records of the bootstrap session on its standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::updatebootstrap {

using Duration = std::chrono::steady_clock::duration;

inline constexpr auto CapabilityTimeout = std::chrono::seconds(2);
inline constexpr auto HandshakeTimeout = std::chrono::seconds(1020);
inline constexpr auto HandshakePoll = std::chrono::milliseconds(100);
inline constexpr std::size_t HandshakeMaximumSize = 4096;
inline constexpr int HandshakeOpenAttempts = 5;
inline constexpr auto HandshakeOpenRetry = std::chrono::milliseconds(1);
inline constexpr auto KilledWait = std::chrono::seconds(5);
inline constexpr std::size_t MaxFrame = 4194304;

extern const base::Error ErrStartupRejected;  // "updater startup was rejected"

enum class Capability : std::uint8_t { kUnknown = 0, kHandshake = 1, kLegacy = 2 };

// ---- Arguments ------------------------------------------------------------------

base::Result<std::string> OptionalArgument(const std::vector<std::string>& args,
                                           std::string_view name);
base::Result<std::string> UniqueArgument(const std::vector<std::string>& args,
                                         std::string_view name);
bool HasArgument(const std::vector<std::string>& args, std::string_view name);

// ---- Processes ------------------------------------------------------------------

// A process told apart from a later one that reuses its ID.
struct ProcessIdentity {
  int pid = 0;
  std::uint64_t created = 0;  // the platform's creation time stamp
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
base::Result<ProcessIdentity> Identify(int pid);
// True while the process with that ID and creation time runs. An ID the system refuses
// to open for another reason than its absence counts as running.
bool Alive(const ProcessIdentity& identity);
// The bare ID rule: false for 0 and below and for an ID that names no process.
bool ProcessExists(int pid);

// This process's environment without the LUMRIK_UPDATE_* variables, which are meant for
// this process alone.
std::vector<std::string> ChildEnvironment();

// A started program that outlives its owner: destroying this never ends the process.
class Child {
 public:
  struct Handle;
  explicit Child(std::unique_ptr<Handle> handle);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int Pid() const;
  // The exit code once the process has ended (-1 for a signal), else nullopt.
  std::optional<int> Poll();
  // Waits up to limit for the end.
  std::optional<int> WaitFor(Duration limit);
  void Kill();

 private:
  std::unique_ptr<Handle> handle_;
};

struct SpawnOptions {
  std::string path;
  std::vector<std::string> args;
  std::string working_dir;
  std::vector<std::string> environment;  // "NAME=value"
};
// Standard streams on the null device, a hidden window, its own process group.
base::Result<Child> Spawn(const SpawnOptions& options);

// ---- Start approval ---------------------------------------------------------------

struct Handshake {
  std::string Status;
  std::string Error;
};

// Nullopt: no decision yet (no file, empty, partly written or held by its writer).
base::Result<std::optional<Handshake>> ReadStartupHandshake(const std::string& path);

base::Result<Capability> ProbeStartupCapability(const std::string& executable,
                                                const std::string& working_dir, Duration limit);

struct Started {
  ProcessIdentity identity;
  Child process;
};

base::Result<Started> StartWithHandshake(const std::string& executable,
                                         std::vector<std::string> args,
                                         const std::string& working_dir, Duration limit,
                                         Duration poll);

// What a start checks the executable against before running it at all.
struct Expected {
  std::int64_t size = 0;
  std::string sha256;
};

// The whole start: the executable is pinned and verified, probed, checked to be the
// pinned file still, then started with approval; a legacy Updater is never started.
struct StartOptions {
  std::string executable;
  Expected expected;
  std::vector<std::string> args;
  std::string working_dir;
  bool recovery = false;
  Duration probe_limit = CapabilityTimeout;
  Duration handshake_limit = HandshakeTimeout;
  Duration poll = HandshakePoll;
};
base::Result<Started> StartUpdater(const StartOptions& options);

// ---- Bootstrap frames --------------------------------------------------------------

base::Result<> WriteFrameBytes(std::ostream& out, std::string_view bytes);
base::Result<std::string> ReadFrameBytes(std::istream& in);

template <class T>
base::Result<> WriteFrame(std::ostream& out, const T& record) {
  return WriteFrameBytes(out, base::json::EncodeRecord(record));
}
template <class T>
base::Result<> ReadFrame(std::istream& in, T& out) {
  const std::string bytes = LUMRIK_TRY(ReadFrameBytes(in));
  return updatewire::StrictJSON(bytes, out);
}

namespace detail {
// Open for reading, sharing everything; kTransient when the writer holds the file.
enum class OpenState { kOpened, kMissing, kTransient };
base::Result<OpenState> ReadShared(const std::string& path, std::size_t limit, std::string& out);
}  // namespace detail

}  // namespace lumrik::updatebootstrap

namespace lumrik::base::json {
template <>
struct Record<updatebootstrap::Handshake> {
  using H = updatebootstrap::Handshake;
  static constexpr auto fields =
      std::tuple{Field("status", &H::Status), Field("error", &H::Error, kOmitEmpty)};
};
}  // namespace lumrik::base::json

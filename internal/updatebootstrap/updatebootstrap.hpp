// Starting the outside Updater: the capability probe, the start approved through a
// handshake file, the argument rules of its command lines, the identity of a running
// Updater (process ID with creation time), the environment children get, and the framed
// records of the bootstrap session on its standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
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

// One end of a pipe to a child's standard input or output.
class PipeEnd {
 public:
  struct Handle;
  explicit PipeEnd(std::unique_ptr<Handle> handle);
  PipeEnd(PipeEnd&&) noexcept;
  PipeEnd& operator=(PipeEnd&&) noexcept;
  ~PipeEnd();
  base::Result<> WriteAll(std::string_view bytes);
  base::Result<> ReadExact(char* out, std::size_t n);
  // Ends a read or write blocked in another thread (where the platform can).
  void Interrupt();
  void Close();

 private:
  std::unique_ptr<Handle> handle_;
};

struct PipedChild {
  Child process;
  PipeEnd input;   // the child's standard input
  PipeEnd output;  // the child's standard output
};
// As Spawn, with standard input and output on pipes; standard error on the null device.
base::Result<PipedChild> SpawnPiped(const SpawnOptions& options);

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

base::Result<> WriteFrame(PipeEnd& out, std::string_view bytes);
base::Result<std::string> ReadFrame(PipeEnd& in);

// ---- Bootstrap session -----------------------------------------------------------------

// The open session between preparation and authorisation.
class Client {
 public:
  virtual ~Client() = default;
  // The Updater's process ID once it approved the apply.
  virtual base::Result<std::int64_t> Apply(const base::Context& ctx, bool restart) = 0;
  // Ends the session; an Updater that has not approved an apply is killed.
  virtual void Close() = 0;
};

struct Prepared {
  std::shared_ptr<Client> client;  // none on failure
  updatewire::BootstrapReply reply;
};
// Pins and verifies the staged Updater against the request's binding, starts it in
// bootstrap mode and performs the preparation. The reply is returned also on failure.
base::Result<Prepared> Start(const base::Context& ctx, const std::string& executable,
                             const updatewire::PrepareRequest& request,
                             updatewire::BootstrapReply* reply_out = nullptr);

// ---- Release archive ------------------------------------------------------------------

class RandomReader {
 public:
  virtual ~RandomReader() = default;
  virtual base::Result<> ReadAt(std::uint64_t offset, char* out, std::size_t n) = 0;
};

struct ArchiveEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t external = 0;
};

// The central directory as the pre-check read it; entries are read through it only.
struct Archive {
  std::vector<ArchiveEntry> entries;
  std::uint64_t directory_offset = 0;
  // Streams at most limit bytes of the entry's content; the count copied.
  base::Result<std::uint64_t> Copy(
      RandomReader& reader, const ArchiveEntry& entry, std::uint64_t limit,
      const std::function<base::Result<>(std::string_view)>& sink) const;
};

// Checks the central directory by hand: the end record ends the file, the directory lies
// right before it, no ZIP64 and no multi-disk form, every header and extra field whole.
base::Result<Archive> Inspect(RandomReader& reader, std::int64_t size);
// Creates the file only when it does not exist yet (mode on POSIX); null on failure,
// with errno set.
std::FILE* CreateNewFile(const std::filesystem::path& path, unsigned mode);
// Writes the archive's one root "Updater.exe" into destination and keeps it only when it
// has the trusted size and digest.
base::Result<> ExtractUpdater(const std::string& archive, const std::string& destination,
                              const updatewire::UpdaterEntry& trusted);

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

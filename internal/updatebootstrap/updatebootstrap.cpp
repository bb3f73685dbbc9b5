/*
 * Starts an Updater executable and reports success only after that process has approved its own
 * start. StartUpdater pins and verifies the file, probes whether it knows the handshake, and
 * passes on to StartWithHandshake, which creates an empty file, names it in the child's arguments
 * and polls it until a decision, the child's end or the deadline. The failures met while the child
 * runs go through a helper that kills it first. The argument helpers guard the command line that
 * the handshake option is added to. The frame functions at the end are separate and carry
 * length-prefixed messages over standard streams.
 */
#include "internal/updatebootstrap/updatebootstrap.hpp"

#include <array>
#include <filesystem>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"

namespace lumrik::updatebootstrap {

namespace fs = std::filesystem;

// Attached as the cause of a refusal, so callers can tell it from other failures whatever reason
// the text gives.
const base::Error ErrStartupRejected = base::Error::Named("updater startup was rejected");

// ---- Arguments ------------------------------------------------------------------

base::Result<std::string> OptionalArgument(const std::vector<std::string>& args,
                                           std::string_view name) {
  // Stays unset until the name is seen, which is what exposes a second use.
  std::optional<std::string> found;
  const std::string joined = std::string(name) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == name) {
      if (i + 1 >= args.size()) return base::Failf("updater argument {} requires a value", name);
      // The next item is taken as the value even if it looks like an option, and is skipped by the
      // scan: --update-dir followed by --x=1 yields "--x=1".
      value = args[++i];
    } else if (args[i].starts_with(joined)) {
      value = args[i].substr(joined.size());
    } else {
      continue;
    }
    // Blank values are refused, but a value with blanks around it is returned untrimmed.
    if (base::text::TrimSpace(value).empty())
      return base::Failf("updater argument {} requires a value", name);
    // Both spellings count as the same argument, and a repeat is refused even with an equal value.
    if (found) return base::Failf("updater argument {} is duplicated", name);
    found = value;
  }
  // An empty result can only mean absent, since blank values were refused above; UniqueArgument
  // builds on this.
  return found.value_or("");
}

base::Result<std::string> UniqueArgument(const std::vector<std::string>& args,
                                         std::string_view name) {
  std::string value = LUMRIK_TRY(OptionalArgument(args, name));
  if (value.empty()) return base::Failf("updater argument {} is required", name);
  return value;
}

// Looks at names alone, without checking for a value or for repeats.
bool HasArgument(const std::vector<std::string>& args, std::string_view name) {
  const std::string joined = std::string(name) + "=";
  for (const std::string& a : args)
    if (a == name || a.starts_with(joined)) return true;
  return false;
}

// ---- Start approval ---------------------------------------------------------------

base::Result<std::optional<Handshake>> ReadStartupHandshake(const std::string& path) {
  std::string content;
  detail::OpenState state = detail::OpenState::kTransient;
  for (int attempt = 0; attempt < HandshakeOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(HandshakeOpenRetry);
    // One byte over the maximum is asked for, so that a file that is too long shows up as such
    // below instead of being cut to a valid size.
    state = LUMRIK_TRY(detail::ReadShared(path, HandshakeMaximumSize + 1, content));
    if (state != detail::OpenState::kTransient) break;
  }
  // A writer that still holds the file has not decided yet; the start's deadline bounds it.
  if (state != detail::OpenState::kOpened || content.empty()) return std::optional<Handshake>();
  if (content.size() > HandshakeMaximumSize)
    return base::Failf("updater startup handshake size is invalid");
  auto parsed = base::json::Parse(content);
  if (!parsed) {
    const auto* syntax = base::As<base::json::SyntaxError>(parsed.error());
    // A file cut short is one still being written.
    if (syntax && syntax->offset >= content.size()) return std::optional<Handshake>();
    // If the part before the error parses by itself, a complete document is followed by something
    // else, as in {} and then x. That will not mend with waiting, so it is an error.
    if (syntax && syntax->offset > 0 &&
        base::json::Parse(std::string_view(content).substr(0, syntax->offset)))
      return base::Failf("updater startup handshake contains trailing data");
    return base::Fail(parsed.error());
  }
  if (!parsed->is_object()) return base::Failf("updater startup handshake must be a JSON object");
  base::json::StrictOptions strict;
  strict.require_utf8 = false;
  Handshake handshake = LUMRIK_TRY(base::json::DecodeStrict<Handshake>(content, strict));
  return std::optional<Handshake>(std::move(handshake));
}

// Runs the executable once with a probe argument and judges by the exit code alone: 0 means it
// knows the handshake, 2 that it does not, and other endings are failures.
base::Result<Capability> ProbeStartupCapability(const std::string& executable,
                                                const std::string& working_dir, Duration limit) {
  if (limit <= Duration::zero() || limit > CapabilityTimeout)
    return base::Failf("updater startup capability probe timeout is invalid");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ProcessOptions options;
  options.path = executable;
  options.args = {"--startup-handshake-probe"};
  options.working_dir = working_dir;
  options.environment = ChildEnvironment();
  base::RunOutput output;
  auto ran = base::Run(ctx, options, output);
  // Looked at before the result, since a run cut off by the deadline could otherwise pass for an
  // ordinary failure.
  if (ctx.Err() && base::Is(*ctx.Err(), base::ErrDeadlineExceeded))
    return base::Failf("updater startup capability probe timed out");
  if (!ran) return base::Fail(base::Wrap(ran.error(), "updater startup capability probe failed"));
  if (output.status.Success()) return Capability::kHandshake;
  // The signal is checked too, so a process that was killed is not taken for one that exited with
  // 2.
  if (output.status.signal == 0 && output.status.code == 2) return Capability::kLegacy;
  return base::Fail(base::Wrap(base::Error(base::Describe(output.status)),
                               "updater startup capability probe failed"));
}

namespace {

// Gives the error back unchanged, so a caller can stop the child and return in one statement. The
// bounded wait lets the child be gone before the handshake file is removed.
base::Error terminate(Child& child, base::Error err) {
  child.Kill();
  (void)child.WaitFor(KilledWait);
  return err;
}

base::Error rejection(const Handshake& h) {
  const std::string reason(base::text::TrimSpace(h.Error));
  // A refusal without a reason still gets a readable text.
  return base::Error::WithCause(fmt::format("{}: {}", ErrStartupRejected.Text(),
                                            reason.empty() ? "startup approval failed" : reason),
                                ErrStartupRejected);
}

}  // namespace

base::Result<Started> StartWithHandshake(const std::string& executable,
                                         std::vector<std::string> args,
                                         const std::string& working_dir, Duration limit,
                                         Duration poll) {
  if (limit < std::chrono::nanoseconds(1) || limit > HandshakeTimeout)
    return base::Failf("updater startup handshake timeout is invalid");
  if (poll <= Duration::zero())
    return base::Failf("updater startup handshake poll interval is invalid");
  const std::string update_dir = LUMRIK_TRY(UniqueArgument(args, "--update-dir"));
  // The value is not needed. The call gives a malformed or repeated argument its own error before
  // the next check refuses a well-formed one.
  LUMRIK_TRY(OptionalArgument(args, "--startup-handshake"));
  if (HasArgument(args, "--startup-handshake"))
    return base::Failf("updater startup handshake argument is already present");
  std::error_code ec;
  // The child may run in another working directory, where a relative handshake path would point
  // elsewhere.
  const fs::path absolute = fs::absolute(base::PathFromUTF8(update_dir), ec);
  if (ec)
    return base::Fail(
        base::Wrap(base::Error(ec.message()), "resolve update directory for startup handshake"));
  auto created = base::file::TempFile::Create(absolute.string(), ".startup-*.json");
  if (!created) return base::Fail(base::Wrap(created.error(), "create updater startup handshake"));
  base::file::TempFile file = std::move(*created);  // removed on every way out
  // Our handle must be gone before the child starts, as a writer that shares nothing could not
  // open the file while we hold it.
  if (auto closed = file.Close(); !closed)
    return base::Fail(base::Wrap(closed.error(), "close updater startup handshake"));
  const std::string path = file.Path();
  args.push_back("--startup-handshake=" + path);

  auto spawned = Spawn({executable, args, working_dir, ChildEnvironment()});
  if (!spawned) return base::Fail(base::Wrap(spawned.error(), "start updater bootstrap"));
  Child child = std::move(*spawned);
  // Works even if the child has already ended, because its ID stays taken until it is reaped or
  // its handle is closed.
  auto identity = Identify(child.Pid());
  if (!identity)
    return base::Fail(terminate(child, base::Wrap(identity.error(), "identify updater bootstrap")));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Read before the deadline is checked, so a decision that arrives during the last wait still
    // counts.
    auto read = ReadStartupHandshake(path);
    if (!read)
      return base::Fail(
          terminate(child, base::Wrap(read.error(), "read updater startup handshake")));
    if (*read) {
      const Handshake& h = **read;
      if (h.Status == "failed") return base::Fail(terminate(child, rejection(h)));
      // An approval that carries an error contradicts itself and is treated as a failure.
      if (h.Status == "approved" && !h.Error.empty())
        return base::Fail(
            terminate(child, base::Error("approved updater startup handshake contains an error")));
      if (h.Status == "approved") return Started{*identity, std::move(child)};
      return base::Fail(
          terminate(child, base::Errorf("unsupported updater startup handshake status {}",
                                        base::text::Quote(h.Status))));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return base::Fail(terminate(child, base::Error("updater startup approval timed out")));
    // This wait is also the pause between reads; it wakes early if the child ends and does not
    // pass the deadline: with a poll of 50 ms and 20 ms left it waits 20.
    const auto exit = child.WaitFor(std::min<Duration>(poll, deadline - now));
    if (!exit) continue;
    // Ended: only a refusal written before the end still counts.
    auto last = ReadStartupHandshake(path);
    // An approval from a process that is gone is worth nothing, so it falls through to the errors
    // below.
    if (last && *last && (*last)->Status == "failed") return base::Fail(rejection(**last));
    // Even a successful exit is a failure here, because the Updater was meant to approve and keep
    // running.
    if (*exit == 0) return base::Failf("updater bootstrap exited before startup approval");
    base::ExitStatus status;
    // Undoes the sign convention of Child: 3 becomes code 3 with no signal, -9 becomes code -1
    // with signal 9.
    status.code = *exit >= 0 ? *exit : -1;
    status.signal = *exit < 0 ? -*exit : 0;
    return base::Fail(base::Wrap(base::Error(base::Describe(status)),
                                 "updater bootstrap exited before startup approval"));
  }
}

base::Result<Started> StartUpdater(const StartOptions& o) {
  // From the check to the start the file is held open, so what runs is what was checked.
  installstate::FilePin pin = LUMRIK_TRY(installstate::PinFile(o.executable));
  // Must come before the probe, which already runs the file.
  LUMRIK_TRY_WRAP(pin.Verify(o.expected.size, o.expected.sha256), "verify staged Updater");
  const Capability capability =
      LUMRIK_TRY_WRAP(ProbeStartupCapability(o.executable, o.working_dir, o.probe_limit),
                      "probe updater startup capability");
  switch (capability) {
    case Capability::kHandshake:
      break;
    case Capability::kLegacy:
      // With an interrupted update, fetching another Updater is no remedy, so the message differs
      // from the one for a fresh start.
      if (o.recovery)
        return base::Failf(
            "interrupted update uses a legacy Updater; automatic recovery is disabled: preserve "
            "its update "
            "journal and backup, then use the original Updater for manual administrator recovery");
      return base::Failf(
          "cached Updater does not support secure startup approval; remove the cached update and "
          "download it again");
    default:
      return base::Failf("unsupported updater startup capability: {}",
                         static_cast<int>(capability));
  }
  // The start goes by path rather than through the pin, so after the probe the path is compared
  // with the pinned file once more.
  LUMRIK_TRY(pin.StillAt(o.executable));
  // The pin is a local, so it holds through the spawn and the wait for approval, and ends on
  // return.
  return StartWithHandshake(o.executable, o.args, o.working_dir, o.handshake_limit, o.poll);
}

// ---- Bootstrap frames --------------------------------------------------------------

base::Result<> WriteFrameBytes(std::ostream& out, std::string_view bytes) {
  if (bytes.size() > MaxFrame) return base::Failf("bootstrap frame exceeds limit");
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Same layout as WriteFrame, highest byte first: a payload of 258 bytes starts with 0, 0, 1, 2.
  const std::array<char, 4> length{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                   static_cast<char>(n >> 8), static_cast<char>(n)};
  out.write(length.data(), 4);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Without the flush the frame could sit in the buffer while the other side waits for it. The
  // stream remembers a failure, so the one check below covers both writes and the flush.
  out.flush();
  if (!out) return base::Failf("write bootstrap frame: short write");
  return base::Ok();
}

base::Result<std::string> ReadFrameBytes(std::istream& in) {
  std::array<unsigned char, 4> length{};
  in.read(reinterpret_cast<char*>(length.data()), 4);
  // The count tells a stream that ended between frames from one cut inside the header.
  if (in.gcount() == 0) return base::Failf("EOF");
  if (in.gcount() != 4) return base::Failf("unexpected EOF");
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | length[3];
  // As in ReadFrame, the length is checked before memory is set aside for it.
  if (n == 0 || n > MaxFrame) return base::Failf("bootstrap frame exceeds limit");
  std::string bytes(n, '\0');
  in.read(bytes.data(), n);
  if (static_cast<std::uint32_t>(in.gcount()) != n) return base::Failf("unexpected EOF");
  return bytes;
}

}  // namespace lumrik::updatebootstrap

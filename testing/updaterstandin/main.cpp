// A stand-in of an Updater that misbehaves on request, for the start-approval and
// bootstrap-session tests. The probe's answer comes from LUMRIK_STANDIN_PROBE ("" exit 0,
// "1", "2", "slow"); a real start's behaviour from its "--mode=" argument, or from
// LUMRIK_STANDIN_MODE where the command line is fixed; LUMRIK_STANDIN_RECORD names a file
// that receives the arguments, the working directory and the process ID, one a line.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/updatebootstrap/updatebootstrap.hpp"

// POSIX leaves this declaration to the program; the "env" mode walks it.
extern char** environ;

namespace {

void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
// The text is written beside the target and renamed over it, so a reader polling path finds the
// whole decision or none of it. The temporary name stays in the same directory because rename
// cannot cross file systems.
void writeRenamed(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".writing";
  writeInPlace(tmp, text);
  std::rename(tmp.c_str(), path.c_str());
}
void idle(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

namespace ub = lumrik::updatebootstrap;
namespace uw = lumrik::updatewire;

// Sends a four-byte big-endian length and then the bytes as they are, so a reply can be malformed
// on purpose. 300 bytes give the header 0, 0, 1, 44. Without the flush the frame would sit in
// stdio's buffer while the other side waits for it.
void writeRaw(const std::string& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const char head[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  std::fwrite(head, 1, 4, stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// The session's misbehaviours: what "ready" and "approved" replies look like.
int bootstrap(const std::string& mode) {
  std::string frame;
  // False when the input ends inside the header or the body, which is also how a closed pipe
  // shows.
  auto readFrame = [&]() -> bool {
    unsigned char head[4];
    if (std::fread(head, 1, 4, stdin) != 4) return false;
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    frame.assign(n, '\0');
    return std::fread(frame.data(), 1, n, stdin) == n;
  };
  if (!readFrame()) return 1;
  uw::PrepareRequest prepare;
  if (!uw::StrictJSON(frame, prepare)) return 1;
  // The request has been read, yet no reply follows and the process stays alive, so the other side
  // has to give up by itself.
  if (mode == "silent") {
    idle(60);
    return 0;
  }
  // Has the form of a SHA-256 in lower-case hex but is computed from nothing; the apply request
  // must bring it back unchanged.
  const std::string digest(64, 'c');
  uw::BootstrapReply reply;
  reply.Bind = prepare.Bind;
  reply.Status = "ready";
  reply.PreparedSHA256 = digest;
  // Each mode spoils one aspect of an otherwise proper "ready" reply; "short-digest" leaves 63
  // digits.
  if (mode == "other-session") reply.Bind.SessionID += 1;
  if (mode == "short-digest") reply.PreparedSHA256.pop_back();
  if (mode == "refuse-prepare") {
    reply.Status = "failed";
    reply.PreparedSHA256.clear();
    reply.Error = "no room";
    reply.Code = "disk";
  }
  std::string encoded = lumrik::base::json::EncodeRecord(reply);
  // Goes in before the closing brace, so the result is still well-formed JSON with one member too
  // many.
  if (mode == "extra-member") encoded.insert(encoded.size() - 1, R"(,"extra":1)");
  // Leaves a header of four zero bytes with no body.
  if (mode == "zero-frame") encoded.clear();
  writeRaw(encoded);
  if (!readFrame()) {
    if (mode == "stubborn") idle(60);  // does not end with its input
    return 0;
  }
  uw::ApplyRequest apply;
  if (!uw::StrictJSON(frame, apply)) return 1;
  reply.Status = "approved";
  // The same hex value in capitals, so only the case differs from the "ready" reply.
  if (mode == "upper-digest") reply.PreparedSHA256 = std::string(64, 'C');
  if (mode == "refuse-apply") {
    reply.Status = "failed";
    reply.Error = "disk full";
    reply.Code = "io";
  }
  // Runs after the modes, so none of them can answer "approved" to an apply request whose digest
  // or binding differs.
  if (apply.PreparedSHA256 != digest || !(apply.Bind == prepare.Bind)) reply.Status = "failed";
  writeRaw(lumrik::base::json::EncodeRecord(reply));
  // Approved: runs on by itself until the test ends it.
  idle(60);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The probe is answered before the record is written, so it leaves no trace there. "slow" sleeps
  // first and then exits 0, since atoi finds no number in it.
  if (args.size() == 1 && args[0] == "--startup-handshake-probe") {
    const char* probe = std::getenv("LUMRIK_STANDIN_PROBE");
    const std::string p = probe ? probe : "";
    if (p == "slow") idle(30);
    return p.empty() ? 0 : std::atoi(p.c_str());
  }
  const char* env_mode = std::getenv("LUMRIK_STANDIN_MODE");
  std::string mode = env_mode ? env_mode : "", file;
  if (const char* record = std::getenv("LUMRIK_STANDIN_RECORD")) {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    for (const std::string& a : args) out << a << "\n";
    out << std::filesystem::current_path().string() << "\n" << ::getpid() << "\n";
  }
  if (args.size() == 1 && args[0] == "--bootstrap-protocol=1") return bootstrap(mode);
  for (const std::string& a : args) {
    // 7 and 20 are the lengths of the two prefixes. A --mode argument replaces the mode from the
    // environment, and the last one given wins.
    if (a.starts_with("--mode=")) mode = a.substr(7);
    if (a.starts_with("--startup-handshake=")) file = a.substr(20);
  }
  const std::string approved = R"({"status":"approved"})";
  if (mode == "approve") {
    writeRenamed(file, approved);
    idle(30);
  } else if (mode == "refuse") {
    // Exits with 0 straight after the refusal instead of idling. The blanks around the error text
    // are part of what is sent.
    writeRenamed(file, R"({"status":"failed","error":" disk full "})");
  } else if (mode == "refuse-empty") {
    writeRenamed(file, R"({"status":"failed"})");
    idle(30);
  } else if (mode == "approve-error") {
    writeRenamed(file, R"({"status":"approved","error":"x"})");
    idle(30);
  } else if (mode == "capital") {
    writeRenamed(file, R"({"status":"APPROVED"})");
    idle(30);
  } else if (mode == "member") {
    writeRenamed(file, R"({"status":"approved","extra":1})");
    idle(30);
  } else if (mode == "big") {
    // The decision is 21 bytes, so 4076 blanks bring the file to 4097, one more than 4096. Blanks
    // after the value keep the JSON valid, which leaves the size as the only oddity.
    writeRenamed(file, approved + std::string(4097 - approved.size(), ' '));
    idle(30);
  } else if (mode == "trailing") {
    writeRenamed(file, approved + " x");
    idle(30);
  } else if (mode == "never") {
    idle(30);
  } else if (mode == "exit3") {
    return 3;
  } else if (mode == "locked") {
    // Holds the file the way a writer that shares nothing does, decision and all.
    FILE* f = std::fopen(file.c_str(), "r+");
    // The lock lasts until the process ends, so the complete decision lies in the file while it is
    // still locked.
    flock(fileno(f), LOCK_EX);
    std::fputs(approved.c_str(), f);
    std::fflush(f);
    idle(30);
  } else if (mode == "partial") {
    // "r+" needs an existing file and writes into it directly. For 300 ms a reader finds only the
    // first half of the JSON.
    FILE* f = std::fopen(file.c_str(), "r+");
    std::fputs(R"({"status":"appr)", f);
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs(R"(oved"})", f);
    std::fflush(f);
    idle(30);
  } else if (mode == "env") {
    // Any variable with the 14-character prefix turns the approval into a refusal that lists it,
    // which shows the test what the child inherited.
    std::string leaked;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LUMRIK_UPDATE_", 14) == 0) leaked += std::string(*e) + " ";
    writeRenamed(file,
                 leaked.empty() ? approved : R"({"status":"failed","error":")" + leaked + "\"}");
    idle(30);
  }
  return 0;
}

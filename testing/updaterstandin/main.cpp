// A stand-in of an Updater that misbehaves on request, for the start-approval tests.
// The probe's answer comes from LUMRIK_STANDIN_PROBE ("" exit 0, "1", "2", "slow");
// a real start's behaviour from its "--mode=" argument.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
void writeRenamed(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".writing";
  writeInPlace(tmp, text);
  std::rename(tmp.c_str(), path.c_str());
}
void idle(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--startup-handshake-probe") {
    const char* probe = std::getenv("LUMRIK_STANDIN_PROBE");
    const std::string p = probe ? probe : "";
    if (p == "slow") idle(30);
    return p.empty() ? 0 : std::atoi(p.c_str());
  }
  std::string mode, file;
  for (const std::string& a : args) {
    if (a.starts_with("--mode=")) mode = a.substr(7);
    if (a.starts_with("--startup-handshake=")) file = a.substr(20);
  }
  const std::string approved = R"({"status":"approved"})";
  if (mode == "approve") {
    writeRenamed(file, approved);
    idle(30);
  } else if (mode == "refuse") {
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
    flock(fileno(f), LOCK_EX);
    std::fputs(approved.c_str(), f);
    std::fflush(f);
    idle(30);
  } else if (mode == "partial") {
    FILE* f = std::fopen(file.c_str(), "r+");
    std::fputs(R"({"status":"appr)", f);
    std::fflush(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs(R"(oved"})", f);
    std::fflush(f);
    idle(30);
  } else if (mode == "env") {
    std::string leaked;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LUMRIK_UPDATE_", 14) == 0) leaked += std::string(*e) + " ";
    writeRenamed(file,
                 leaked.empty() ? approved : R"({"status":"failed","error":")" + leaked + "\"}");
    idle(30);
  }
  return 0;
}

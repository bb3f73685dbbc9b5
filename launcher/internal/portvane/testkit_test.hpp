// Small helpers every Portvane test shares: reading what the stand-in wrote and
// polling for what another process brings about.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumrik::portvane::testkit {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls a condition that another process brings about, within a generous limit.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The stand-in's journal: one JSON object a line.
inline std::vector<nlohmann::json> ReadJournal(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The API port is chosen free and bound by the child later; under a parallel test run
// another process can take it in between, and the readiness probe then reaches that
// process instead. Tells, from the journal entries at `from` on, whether the first child
// started there failed to bind (it journals "exit"; a restart may already follow it).
inline bool APIPortWasTaken(const std::filesystem::path& journal, std::size_t from) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto entries = ReadJournal(journal);
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (entries[i]["mode"] == "ready") return false;
      if (entries[i]["mode"] == "exit") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Keeps the first `n` entries: what a redone start leaves for the test to read.
inline void TruncateJournal(const std::filesystem::path& journal, std::size_t n) {
  auto entries = ReadJournal(journal);
  std::ofstream out(journal, std::ios::trunc);
  for (std::size_t i = 0; i < n && i < entries.size(); ++i) out << entries[i].dump() << "\n";
}

}  // namespace lumrik::portvane::testkit

// Test helper: captures the package's log lines while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/profilesync/synclog.hpp"

namespace lumrik::profilesync::testing {

// Installs itself as the package's log sink on construction, stores a copy of each line under a
// mutex, and puts the former sink back on destruction. Captures that overlap must therefore end in
// reverse order of their creation.
class LogCapture {
 public:
  LogCapture() {
    previous_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding needle, in order.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    // Copies are returned, so the result stays valid while further lines arrive.
    return out;
  }
  // Takes no lock here because Matching does, and a std::mutex must not be locked twice by one
  // thread.
  std::size_t Count(std::string_view needle) { return Matching(needle).size(); }

 private:
  LogSink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumrik::profilesync::testing

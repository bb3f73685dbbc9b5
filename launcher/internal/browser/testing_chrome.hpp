// Test support: the Chromium stand-in of testing/chromium, its record of launches and
// the FIFO on which a started stand-in says it is ready for close requests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "launcher/internal/browser/browser.hpp"

namespace lumrik::browser::testing_chrome {

class FakeChrome {
 public:
  FakeChrome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fake-chrome-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fifo_ = dir_ / "ready";
    ::mkfifo(fifo_.c_str(), 0600);
    // Both ends held: the stand-in's write never blocks and the reader never sees a hang-up.
    read_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FakeChrome() {
    ::close(read_fd_);
    ::close(write_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeChrome(const FakeChrome&) = delete;
  FakeChrome& operator=(const FakeChrome&) = delete;

  static std::string path() { return std::string(LUMRIK_BIN_DIR) + "/chrome"; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path record() const { return dir_ / "launches.jsonl"; }
  std::string fifo() const { return fifo_.string(); }

  std::map<std::string, std::string> Environment(const std::string& mode) const {
    return {{"LUMRIK_FAKE_CHROME_MODE", mode},
            {"LUMRIK_FAKE_CHROME_RECORD", record().string()},
            {"LUMRIK_FAKE_CHROME_READY", fifo()}};
  }

  // Starts the stand-in and returns once it handles close requests.
  std::shared_ptr<Process> StartReady(const std::string& mode, std::vector<std::string> args = {}) {
    auto p = Start(path(), args, Environment(mode));
    if (!p) throw std::runtime_error(p.error().Text());
    WaitReady((*p)->PID());
    return *p;
  }

  // Waits for the next ready line and gives its process ID.
  int WaitAnyReady() {
    for (;;) {
      if (!lines_.empty()) {
        const std::string line = lines_.front();
        lines_.erase(lines_.begin());
        return std::stoi(line.substr(6));
      }
      ReadMore();
    }
  }

  // Waits for the ready line of pid (60 s at most: reached only when something broke).
  void WaitReady(int pid) {
    const std::string want = "ready " + std::to_string(pid);
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (*it == want) {
          lines_.erase(it);
          return;
        }
      }
      ReadMore();
    }
  }

  void ReadMore() {
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("stand-in never became ready");
    char buf[512];
    const auto n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

  std::vector<base::json::Json> Launches() const {
    std::vector<base::json::Json> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      auto rec = base::json::Parse(line);
      if (rec) out.push_back(std::move(*rec));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path fifo_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace lumrik::browser::testing_chrome

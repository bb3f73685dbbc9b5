// The one way tests see log lines: while a LogCapture lives, the process logger writes
// bare messages (no prefix, date or time) into it. A capture made while another lives
// passes its lines on to the outer one, so a fixture's capture keeps seeing what a single
// case captures for itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace lumrik::base {

class LogCapture {
 public:
  // on_line sees each line as it is written, under the logger's lock: it must not log.
  explicit LogCapture(std::function<void(std::string_view line)> on_line = {})
      : output_(std::make_shared<Output>()) {
    output_->on_line = std::move(on_line);
    previous_ = CurrentLoggerSettings();
    output_->outer = std::dynamic_pointer_cast<Output>(previous_.output);
    RestoreLoggerSettings({output_, 0, ""});
  }
  ~LogCapture() { RestoreLoggerSettings(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(output_->mu);
    return output_->lines;
  }
  // The lines holding needle, in order.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  std::size_t Count(std::string_view needle) const { return Matching(needle).size(); }

 private:
  struct Output final : LogOutput {
    Result<> Write(std::string_view line) override {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (on_line) on_line(line);
      {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      }
      if (outer) (void)outer->Write(line);
      return Ok();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> on_line;
    std::shared_ptr<Output> outer;
  };

  std::shared_ptr<Output> output_;
  LoggerSettings previous_;
};

}  // namespace lumrik::base

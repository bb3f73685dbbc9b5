/*
 * Start numbers a trace and hands it to the caller, whose Stage, FinishStage and End calls write
 * lines back through the same tracer. A non-empty stage name means a stage is open. The tracer
 * must outlive its traces, which keep a plain pointer to it.
 */
#include "launcher/internal/perflog/perflog.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace lumrik::perflog {

namespace {

// Whole milliseconds, the remainder dropped.
std::int64_t ElapsedMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Tracer::Tracer(Clock clock) : clock_(std::move(clock)) {}

void Tracer::Emit(const std::string& line) const { base::Log(line); }

Trace Tracer::Start(std::string_view environment_id, std::string_view operation) {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, as only the numbers
  // must differ.
  const std::uint64_t id = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  Trace trace(this, id, std::string(environment_id), std::string(operation), Now());
  Emit(trace.Prefix() + " event=start");
  return trace;
}

std::string Trace::Prefix() const {
  return fmt::format("performance trace={} environment_id={} operation={}", id_,
                     base::text::Quote(environment_id_), operation_);
}

void Trace::EndStage(bool ok) {
  if (stage_.empty()) return;
  tracer_->Emit(fmt::format("{} stage={} event=end elapsed_ms={} ok={}", Prefix(), stage_,
                            ElapsedMs(tracer_->Now() - stage_started_), ok));
}

void Trace::Stage(std::string_view name) {
  // Must run before the name and start time are overwritten, since the end line needs both.
  EndStage(true);
  stage_ = name;
  stage_started_ = tracer_->Now();
  tracer_->Emit(fmt::format("{} stage={} event=start", Prefix(), stage_));
}

void Trace::FinishStage(const std::optional<base::Error>& err) {
  EndStage(!err);
  // The empty name keeps a second finish, or End after FinishStage, from writing another end line.
  stage_.clear();
}

void Trace::End(const std::optional<base::Error>& err) {
  // The error marks both the open stage and the operation; a stage that failed earlier does not
  // affect the operation's ok.
  FinishStage(err);
  tracer_->Emit(fmt::format("{} event=end elapsed_ms={} ok={}", Prefix(),
                            ElapsedMs(tracer_->Now() - started_), !err));
}

Tracer& ProcessTracer() {
  static Tracer tracer;
  return tracer;
}

namespace op {
std::string ProfileDownload(std::string_view object) {
  return fmt::format("profile_download_{}", object);
}
std::string ProfileUpload(std::string_view object) {
  return fmt::format("profile_upload_{}", object);
}
}  // namespace op

}  // namespace lumrik::perflog

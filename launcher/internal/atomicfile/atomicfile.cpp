/*
 * Puts state content into a temporary file beside the target and moves it into place as a separate
 * second step. BeginState does the work up to the write and hands the open file to a PendingWrite,
 * whose Commit flushes, closes and moves it. WriteJSON and WriteFile run both halves in one call,
 * while BeginWriteJSON stops after the first. Failing steps add their own phrase in front of the
 * error, so its text tells which step stopped.
 */
#include "launcher/internal/atomicfile/atomicfile.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8path.hpp"

namespace lumrik::atomicfile {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;

Result<> Replace(std::string_view source, std::string_view destination) {
  return base::file::ReplaceFile(source, destination);
}

namespace {

using Encoder = std::function<Result<std::string>()>;

// Creates the directory and the temporary file and writes what encode gives into it;
// write_failure is the phrase for a failed write.
Result<PendingWrite> BeginState(std::string_view path, const Encoder& encode,
                                std::string_view write_failure) {
  std::filesystem::path dir = base::PathFromUTF8(path).parent_path();
  // A bare name such as "state.json" has an empty parent path; create_directories would report an
  // error for that, so it is skipped.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An already existing directory leaves ec clear, so only a real failure ends here.
    if (ec)
      return Fail(base::Wrap(base::file::FileOpError("mkdir", base::PathToUTF8(dir), ec),
                             "create state directory"));
  }
  auto temp = base::file::TempFile::CreateBeside(path);
  if (!temp) return Fail(base::Wrap(std::move(temp).error(), "create temporary state file"));
  // From here the temporary file goes away with `temp` on every early return.
  auto content = encode();
  if (!content) return Fail(base::Wrap(std::move(content).error(), "encode state"));
  if (auto written = temp->Write(*content); !written)
    return Fail(base::Wrap(std::move(written).error(), write_failure));
  return PendingWrite(std::move(*temp), std::string(path));
}

}  // namespace

// The flush comes before the move so that the target's name never refers to content that is still
// unwritten. An early return leaves path_ untouched.
Result<> PendingWrite::Commit() {
  if (auto synced = temp_.Sync(); !synced)
    return Fail(base::Wrap(std::move(synced).error(), "flush state"));
  if (auto closed = temp_.Close(); !closed)
    return Fail(base::Wrap(std::move(closed).error(), "close state"));
  if (auto replaced = temp_.ReplaceInto(path_); !replaced)
    return Fail(base::Wrap(std::move(replaced).error(), "replace state"));
  return Ok();
}

Result<PendingWrite> BeginWriteJSON(std::string_view path, const base::json::Json& value) {
  // Capturing value by reference is enough, because BeginState calls the encoder before it
  // returns.
  return BeginState(
      path, [&value] { return EncodeState(value); }, "encode state");
}

Result<std::string> EncodeState(const base::json::Json& value) {
  base::json::EncodeOptions options;
  options.indent = "  ";
  auto text = base::json::EncodeChecked(value, options);
  if (!text) return text;
  *text += '\n';
  return text;
}

Result<> WriteJSON(std::string_view path, const base::json::Json& value) {
  // The encoder writes into the file, so a failed write is an encoding failure too.
  auto pending = LUMRIK_TRY(BeginWriteJSON(path, value));
  return pending.Commit();
}

Result<> WriteFile(std::string_view path, std::string_view content) {
  auto pending = LUMRIK_TRY(BeginState(
      path, [content]() -> Result<std::string> { return std::string(content); }, "write state"));
  return pending.Commit();
}

}  // namespace lumrik::atomicfile

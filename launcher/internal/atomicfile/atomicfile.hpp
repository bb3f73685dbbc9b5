// State files that a reader only ever sees with their old or their new content.
#pragma once

#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace lumrik::atomicfile {

// Moves source over destination, returning once the move reached the disk. The system's
// error comes back unwrapped.
base::Result<> Replace(std::string_view source, std::string_view destination);

// Writes value as the state file at path: two-space indentation with "<", ">" and "&"
// escaped, a final line feed; through a temporary file beside the target that is flushed,
// closed and moved over it. The target's directory is created when missing. On failure
// the target keeps its previous content and no temporary file is left.
base::Result<> WriteJSON(std::string_view path, const base::json::Json& value);

template <class T>
base::Result<> WriteJSON(std::string_view path, const T& value) {
  return WriteJSON(path, base::json::ToJson(value));
}

// A state file written beside its target but not yet in place. Commit flushes it to
// disk, closes it and moves it over the target: the rest of WriteJSON, for a caller that
// need not wait for the disk at once. Dropped uncommitted, it removes the temporary file
// and the target keeps its content.
class PendingWrite {
 public:
  PendingWrite(base::file::TempFile temp, std::string path)
      : temp_(std::move(temp)), path_(std::move(path)) {}
  base::Result<> Commit();

 private:
  base::file::TempFile temp_;
  std::string path_;
};

// WriteJSON up to the flush.
base::Result<PendingWrite> BeginWriteJSON(std::string_view path, const base::json::Json& value);

// The state-file text of value: what WriteJSON writes. Fails for a value that JSON cannot
// carry ("json: unsupported value: NaN", infinities likewise).
base::Result<std::string> EncodeState(const base::json::Json& value);

// The steps of WriteJSON for content that is already encoded (a sealed record).
base::Result<> WriteFile(std::string_view path, std::string_view content);

}  // namespace lumrik::atomicfile

// The shared body of the state-file writers, open to the tests so that an encoder
// failure can be forced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::atomicfile {

using Encoder = std::function<base::Result<std::string>()>;

// Creates the directory, the temporary file, writes what encode gives ("encode state: %w"
// when it fails; write_failure names the phrase for a failed write), flushes, closes and
// replaces the target.
base::Result<> WriteState(std::string_view path, const Encoder& encode,
                          std::string_view write_failure);

}  // namespace lumrik::atomicfile

// Helpers the package's own files and tests share; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::portvane {

// Options with every unset duration and directory given its default.
Options normalizeOptions(Options opts);

// The first quoted "port" number in a command's answer. Port 0 and ports beyond
// 65535 are refused: no channel can listen there.
base::Result<std::uint32_t> parsePort(std::string_view output);

// 32 lower-case hexadecimal digits from the cryptographic random source. A failing source
// is an error: the IDs are the relays' credentials and must not be guessable.
base::Result<std::string> newID();

// Portvane's captured output as it may appear in an error: trimmed, secrets redacted, and
// at most kMaxOutputRunes characters.
inline constexpr std::size_t kMaxOutputRunes = 1024;
std::string describeOutput(std::string_view output);

}  // namespace lumrik::portvane

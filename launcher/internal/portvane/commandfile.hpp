// A new file for one command's body: a unique name in `dir`, created for the owner
// only before anything is written, since bodies carry upstream proxy credentials.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::portvane {

// Gives the file's path; on failure nothing is left behind. Errors read
// "create gateway api config: ...", "encode gateway api config: ..." (writing) or
// "close gateway api config: ...".
base::Result<std::string> CreateCommandFile(const std::string& dir, std::string_view content);

}  // namespace lumrik::portvane

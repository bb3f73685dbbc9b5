// The content the killed-writer test replaces a file with: large enough that a kill lands
// inside the write, and self-describing so that a torn file is recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::atomicfile::testing {

base::Result<> WriteGeneration(const std::string& target, std::uint64_t generation);
// The generation that content is the complete form of, or nullopt for anything else.
std::optional<std::uint64_t> WholeGeneration(std::string_view content);

}  // namespace lumrik::atomicfile::testing

#include <fmt/format.h>

#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/atomicfile/killed_writer.hpp"

namespace lumrik::atomicfile::testing {

namespace {

constexpr std::size_t kPayloadBytes = 512 * 1024;

std::string Content(std::uint64_t generation) {
  std::string payload(kPayloadBytes, static_cast<char>('a' + generation % 26));
  return fmt::format("{{\"generation\":{},\"payload\":\"{}\"}}\n", generation, payload);
}

}  // namespace

base::Result<> WriteGeneration(const std::string& target, std::uint64_t generation) {
  return WriteFile(target, Content(generation));
}

std::optional<std::uint64_t> WholeGeneration(std::string_view content) {
  constexpr std::string_view kLead = "{\"generation\":";
  if (!content.starts_with(kLead)) return std::nullopt;
  std::uint64_t generation = 0;
  std::size_t i = kLead.size();
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i)
    generation = generation * 10 + static_cast<std::uint64_t>(content[i] - '0');
  if (content != Content(generation)) return std::nullopt;
  return generation;
}

}  // namespace lumrik::atomicfile::testing

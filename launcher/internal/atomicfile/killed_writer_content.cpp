/*
 * Builds a JSON state whose payload letter follows from its generation number, writes it through
 * WriteJSON, and recognises it later by encoding the expected state afresh.
 */
#include "launcher/internal/atomicfile/atomicfile.hpp"
#include "launcher/internal/atomicfile/killed_writer.hpp"

namespace lumrik::atomicfile::testing {

namespace {

constexpr std::size_t kPayloadBytes = 512 * 1024;

base::json::Json Value(std::uint64_t generation) {
  return base::json::Json{
      {"generation", generation},
      {"payload", std::string(kPayloadBytes, static_cast<char>('a' + generation % 26))}};
}

}  // namespace

base::Result<> WriteGeneration(const std::string& target, std::uint64_t generation) {
  return WriteJSON(target, Value(generation));
}

std::optional<std::uint64_t> WholeGeneration(std::string_view content) {
  auto doc = base::json::Parse(content);
  if (!doc || !doc->is_object() || !(*doc)["generation"].is_number_unsigned()) return std::nullopt;
  const auto generation = (*doc)["generation"].get<std::uint64_t>();
  // Comparing the whole encoded text also turns down content that parses but differs in payload,
  // spacing or the final newline.
  if (content != EncodeState(Value(generation)).value()) return std::nullopt;
  return generation;
}

}  // namespace lumrik::atomicfile::testing

// Helpers the package's own files and tests share; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "launcher/internal/portvane/channel.hpp"
#include "launcher/internal/portvane/portvane.hpp"

namespace lumrik::portvane {

// Options with every unset duration and directory given its default.
Options NormalizeOptions(Options opts);

// The first quoted "port" number in a command's answer. Port 0 and ports beyond
// 65535 are refused: no channel can listen there.
base::Result<std::uint32_t> ParsePort(std::string_view output);

// 32 lower-case hexadecimal digits from the cryptographic random source. A failing source
// is an error: the IDs are the relays' credentials and must not be guessable.
base::Result<std::string> NewID();

// Portvane's captured output as it may appear in an error: trimmed, secrets redacted, and
// at most kMaxOutputRunes characters.
inline constexpr std::size_t kMaxOutputRunes = 1024;
std::string DescribeOutput(std::string_view output);

// The Portvane tags of a channel, all holding its ID.
ChannelTags ChannelTagsFor(const GatewayConfig& cfg);

// Bodies of the channel commands (members are put in name order when written).
Json BuildSocksInboundConfig(const std::string& tag, std::uint32_t port);
base::Result<Json> BuildSingleOutboundConfig(const std::string& tag, const GatewayConfig& cfg);
base::Result<Json> BuildOutboundConfig(const std::string& tag, const GatewayConfig& cfg);
Json BuildRoutingRuleConfig(const std::string& ruleTag, const std::string& inTag,
                            const std::string& outTag);

}  // namespace lumrik::portvane

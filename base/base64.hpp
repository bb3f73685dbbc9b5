// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding) as Go's
// base64.StdEncoding reads and writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumrik::base::base64 {

std::string Encode(std::string_view bytes);

struct DecodeOptions {
  // The unused bits of the last symbol must be zero (Go's Strict mode).
  bool strict = false;
  // Line feeds and carriage returns are skipped, as Go's decoder does.
  bool skip_line_breaks = true;
};

// The decoded bytes, or nullopt for text that is not padded standard Base64.
std::optional<std::string> Decode(std::string_view text, const DecodeOptions& options = {});
// The same into out, whose capacity is reused; false (out unspecified) for text Decode
// refuses.
bool DecodeTo(std::string_view text, std::string& out, const DecodeOptions& options = {});

}  // namespace lumrik::base::base64

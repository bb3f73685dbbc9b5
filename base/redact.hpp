// Secrets out of texts that reach the log: addresses lose their user information, query
// and fragment, authorization values and secret assignments become "[REDACTED]". Used
// wherever outside text (a peer's output, an error) is written into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumrik::base::redact {

// Addresses, authorization values and secret assignments redacted, in that order.
std::string Sanitize(std::string_view text);

// Trimmed of white space; longer than max_runes code points: the first max_runes and "…".
std::string Truncate(std::string_view text, std::size_t max_runes);

}  // namespace lumrik::base::redact

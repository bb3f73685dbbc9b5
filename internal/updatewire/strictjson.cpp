/*
 * Compares received JSON with the record decoded from it, since decoding alone does not reveal how
 * names were spelled. StrictPrecheck looks at the raw text before decoding. CheckCasing and
 * CheckKnownCasing work afterwards on the parsed text and the record encoded again, sharing one
 * recursive walk that differs only in how it treats what the record lacks.
 */
#include <set>

#include "base/text.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::updatewire {

using base::json::Json;

base::Result<> CheckNoDuplicateMembers(std::string_view raw) {
  base::json::ParseOptions options;
  options.reject_case_duplicate_keys = true;
  auto parsed = base::json::Parse(raw, options);
  if (parsed) return base::Ok();
  const auto* syntax = base::As<base::json::SyntaxError>(parsed.error());
  // A failure that is not a syntax error gets this text whatever its cause, so a new kind of parse
  // error would be reported as a duplicate too.
  if (!syntax) return base::Failf("duplicate JSON field");
  // A syntax error right after a complete first value is data after it.
  if (syntax->offset > 0 && syntax->offset <= raw.size() &&
      base::json::Parse(raw.substr(0, syntax->offset), options))
    return base::Failf("trailing JSON data");
  return base::Fail(parsed.error());
}

namespace detail {

base::Result<> StrictPrecheck(std::string_view raw) {
  if (!base::text::ValidUTF8(raw)) return base::Failf("JSON is not valid UTF-8");
  return CheckNoDuplicateMembers(raw);
}

namespace {

// Looks up what was received in encoded, so members found only in encoded pass. Scalar values are
// not compared.
bool casingMatches(const Json& received, const Json& encoded, bool known_only) {
  if (received.is_object()) {
    if (!encoded.is_object()) return known_only;
    for (const auto& [name, value] : received.items()) {
      auto exact = encoded.find(name);
      if (exact != encoded.end()) {
        if (!casingMatches(value, *exact, known_only)) return false;
        continue;
      }
      // The strict walk also ends here for "code":"", because the encoder leaves that empty member
      // out.
      if (!known_only) return false;
      for (const auto& [other, _] : encoded.items())
        if (base::text::EqualFoldASCII(other, name)) return false;
    }
    return true;
  }
  if (received.is_array()) {
    if (!encoded.is_array() || encoded.size() != received.size()) return known_only;
    for (std::size_t i = 0; i < received.size(); ++i)
      if (!casingMatches(received[i], encoded[i], known_only)) return false;
    return true;
  }
  return true;
}

}  // namespace

base::Result<> CheckCasing(const Json& received, const Json& encoded) {
  if (!casingMatches(received, encoded, false)) return base::Failf("JSON field casing is invalid");
  return base::Ok();
}

base::Result<> CheckKnownCasing(const Json& received, const Json& encoded) {
  if (!casingMatches(received, encoded, true)) return base::Failf("JSON field casing is invalid");
  return base::Ok();
}

}  // namespace detail
}  // namespace lumrik::updatewire

// The release description as the release server hands it out: the signed envelope and
// the payload inside it, read with the update wire's strict JSON rules.
//  - An accepted payload, encoded again, is accepted and decodes to the same encoding.
//  - Version precedence is a consistent order on the versions the rules accept.
//  - An envelope is never verified under a key that did not sign it.
#include "fuzz_support.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace json = lumrik::base::json;
namespace wire = lumrik::updatewire;
using lumrik::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  wire::Payload payload;
  if (wire::StrictJSON(text, payload)) {
    const std::string encoded = json::EncodeRecord(payload);
    wire::Payload again;
    auto decoded = wire::StrictJSON(encoded, again);
    FUZZ_CHECK(decoded.has_value(), encoded + "\n" + decoded.error().Text());
    FUZZ_CHECK(json::EncodeRecord(again) == encoded, encoded);
  }

  // An all-zero key signs nothing.
  const std::string key(32, '\0');
  const wire::Identity wanted{"lumrik-desktop", "release", "production", "stable"};
  FUZZ_CHECK(!wire::VerifyEnvelope(text, key, wanted, "https://releases.example/manifest.json"),
             text);

  // Two versions from the input, split at the first blank.
  const auto blank = text.find(' ');
  if (blank != std::string_view::npos) {
    const std::string a = "v" + std::string(text.substr(0, blank));
    const std::string b = "v" + std::string(text.substr(blank + 1));
    if (wire::ParseSemVer(a) && wire::ParseSemVer(b)) {
      FUZZ_CHECK(wire::CompareSemVer(a, a) == 0, a);
      FUZZ_CHECK(wire::CompareSemVer(a, b) == -wire::CompareSemVer(b, a), a + " " + b);
    }
  }
  return 0;
}

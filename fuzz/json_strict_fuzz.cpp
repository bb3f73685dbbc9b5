// The strict decoder for trust boundaries, with its options taken from the first byte.
//  - What it accepts is valid UTF-8, within the size limit, and the lenient decoder
//    reads it to the same record (strict only refuses more).
//  - An accepted record, encoded, is accepted again with the same options and gives the
//    same encoding.
//  - A document that the size limit refuses is refused whatever its content.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "json_records.hpp"

namespace json = lumrik::base::json;
using lumrik::fuzz::AsText;
using lumrik::fuzz::Sample;

namespace {

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text = AsText(data + 1, size - 1);

  json::StrictOptions options;
  options.max_bytes = (flags & 1) ? 64 : 0;
  options.require_utf8 = (flags & 2) == 0;
  options.reject_duplicate_keys = (flags & 4) != 0;
  options.reject_case_duplicate_keys = (flags & 8) != 0;
  options.exact_names = (flags & 16) != 0;

  auto strict = json::DecodeStrict<Sample>(text, options);
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    FUZZ_CHECK(!strict.has_value(), text);
    return 0;
  }
  if (!strict) return 0;
  if (options.require_utf8) FUZZ_CHECK(ValidUtf8(text), text);

  const std::string encoded = json::EncodeRecord(*strict);
  Sample lenient;
  FUZZ_CHECK(json::DecodeLenient(text, lenient).has_value(), text);
  FUZZ_CHECK(json::EncodeRecord(lenient) == encoded, std::string(text) + "\n" + encoded);

  json::StrictOptions again_options = options;
  again_options.max_bytes = 0;  // the encoding may be longer than the input
  auto again = json::DecodeStrict<Sample>(encoded, again_options);
  FUZZ_CHECK(again.has_value(), encoded + "\n" + again.error().Text());
  FUZZ_CHECK(json::EncodeRecord(*again) == encoded, encoded);
  return 0;
}

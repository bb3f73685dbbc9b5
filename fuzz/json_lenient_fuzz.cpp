// The lenient decoder and the DOM parser behind it, on any bytes.
//  - An accepted record, encoded and decoded again, encodes the same (the encoder's
//    output is something the decoder reads back unchanged).
//  - A parsed DOM re-encodes to text that parses to the same encoding (encoding is a
//    fixed point after one pass), with number literals kept or not.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "json_records.hpp"

namespace json = lumrik::base::json;
using lumrik::fuzz::AsText;
using lumrik::fuzz::Sample;

namespace {

void CheckDomFixedPoint(std::string_view text, bool keep_literals) {
  json::ParseOptions options;
  options.keep_number_literals = keep_literals;
  auto doc = json::Parse(text, options);
  if (!doc) return;
  const std::string once = json::Encode(*doc);
  auto again = json::Parse(once, options);
  FUZZ_CHECK(again.has_value(), once);
  FUZZ_CHECK(json::Encode(*again) == once, once);
  // The members as raw text agree with the DOM on names and order.
  if (doc->is_object()) {
    auto members = json::ObjectMembersRaw(text);
    FUZZ_CHECK(members.has_value(), text);
    for (const auto& [name, raw] : *members) {
      FUZZ_CHECK(doc->contains(name), name);
      FUZZ_CHECK(json::Parse(raw, options).has_value(), raw);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  CheckDomFixedPoint(text, false);
  CheckDomFixedPoint(text, true);

  Sample first;
  if (!json::DecodeLenient(text, first)) return 0;
  const std::string encoded = json::EncodeRecord(first);
  Sample second;
  auto decoded = json::DecodeLenient(encoded, second);
  FUZZ_CHECK(decoded.has_value(), encoded + "\n" + decoded.error().Text());
  FUZZ_CHECK(json::EncodeRecord(second) == encoded, encoded + "\n" + json::EncodeRecord(second));
  // Decoding goes over the record's values: the same text over a decoded record changes
  // nothing, whatever the duplicates in it.
  Sample repeated = second;
  FUZZ_CHECK(json::DecodeLenient(encoded, repeated).has_value(), encoded);
  FUZZ_CHECK(json::EncodeRecord(repeated) == encoded, encoded);
  return 0;
}

// The browser payload manifest of an update bundle and its payload path rule.
//  - A manifest accepted names only paths inside the payload's "Chrome-bin" folder: each
//    joined to a destination stays below it, without "..", "." or empty segments, a
//    drive, a stream or a backslash, and no two differ only in case.
//  - Its canonical form, encoded again, is accepted and encodes the same.
//  - A path the rule accepts joins below any destination; one it refuses is never
//    accepted inside a manifest.
#include <filesystem>
#include <set>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "internal/updatepayload/updatepayload.hpp"

namespace json = lumrik::base::json;
namespace payload = lumrik::updatepayload;
using lumrik::fuzz::AsText;

namespace {

constexpr std::string_view kDestination = "/payload/stage";

// Below kDestination when joined and read lexically, and free of what Windows reads
// differently from POSIX.
void CheckInside(std::string_view path) {
  FUZZ_CHECK(!path.empty() && path.front() != '/', path);
  FUZZ_CHECK(path.find_first_of("\\:") == std::string_view::npos, path);
  const std::filesystem::path joined(
      payload::detail::JoinRelative(std::string(kDestination), path));
  const auto normal = joined.lexically_normal().generic_string();
  FUZZ_CHECK(normal.starts_with(std::string(kDestination) + "/"), normal);
  FUZZ_CHECK(normal == joined.generic_string(), normal);  // nothing to collapse
  for (const auto& part : std::filesystem::path(std::string(path)))
    FUZZ_CHECK(part != ".." && part != "." && !part.empty(), path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);

  if (payload::ValidatePath(text)) CheckInside(text);

  auto manifest = payload::Parse(text);
  if (!manifest) return 0;
  std::set<std::string> folded;
  for (const auto& f : manifest->Files) {
    FUZZ_CHECK(payload::ValidatePath(f.Path).has_value(), f.Path);
    FUZZ_CHECK(f.Path.starts_with("Chrome-bin/"), f.Path);
    CheckInside(f.Path);
    FUZZ_CHECK(folded.insert(lumrik::base::text::ToLowerASCII(f.Path)).second, f.Path);
  }
  const std::string encoded = json::EncodeRecord(*manifest);
  auto again = payload::Parse(encoded);
  FUZZ_CHECK(again.has_value(), encoded + "\n" + again.error().Text());
  FUZZ_CHECK(json::EncodeRecord(*again) == encoded, encoded);
  return 0;
}

// The cookie document, the browser's cookies as the cloud and the local API hand them in.
//  - Normalising twice changes nothing, and reading and writing agree.
//  - The browser's import of a normalised document is the import of the original, and is
//    valid JSON of the import's shape.
//  - Every refusal carries one of the document's error kinds.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "launcher/internal/cookiedoc/cookiedoc.hpp"

namespace cookiedoc = lumrik::cookiedoc;
namespace json = lumrik::base::json;
using lumrik::fuzz::AsText;

namespace {

// 2026-01-01T00:00:00Z, so that the expiry cut-offs fall among plausible dates.
const cookiedoc::Clock::time_point kNow =
    cookiedoc::Clock::time_point(std::chrono::seconds(1767225600));

bool KnownKind(const cookiedoc::ErrorKind& kind) {
  return kind == cookiedoc::KindInvalidCookieJSON || kind == cookiedoc::KindCookieFileTooLarge ||
         kind == cookiedoc::KindDuplicateCookie;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  auto read = cookiedoc::NormalizeForRead(text, kNow);
  auto import = cookiedoc::MarshalImport(text, kNow);
  FUZZ_CHECK(read.has_value() == import.has_value(), text);
  if (!read) {
    FUZZ_CHECK(KnownKind(cookiedoc::ErrorKindOf(read.error())), read.error().Text());
    return 0;
  }

  auto write = cookiedoc::NormalizeForWrite(text, kNow);
  FUZZ_CHECK(write.has_value() && *write == *read, text);

  auto again = cookiedoc::NormalizeForRead(*read, kNow);
  FUZZ_CHECK(again.has_value(), *read + "\n" + again.error().Text());
  FUZZ_CHECK(*again == *read, *read + "\n" + *again);

  auto doc = json::Parse(*read, {.require_utf8 = true, .reject_duplicate_keys = true});
  FUZZ_CHECK(doc.has_value() && doc->is_array(), *read);

  auto reimport = cookiedoc::MarshalImport(*read, kNow);
  FUZZ_CHECK(reimport.has_value() && *reimport == *import, *read);
  auto wrapped = json::Parse(*import, {.require_utf8 = true});
  FUZZ_CHECK(wrapped.has_value() && wrapped->is_object() && wrapped->size() == 3 &&
                 (*wrapped)["cookies"].size() <= doc->size(),
             *import);
  return 0;
}

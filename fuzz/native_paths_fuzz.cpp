// LumrikNative's path and text rules, on any UTF-16 text (and its bytes as UTF-8).
//  - The strict UTF conversions are inverse to each other where they succeed.
//  - A plain path's levels and ancestors are plain paths it lies under, down to its
//    volume root.
//  - An accepted component path, placed under a root, is already what Windows' own
//    path cleaning makes of it and stays under the root.
//  - An accepted trustee cannot add or close an access entry.
#include <algorithm>

#include "base/winpath.hpp"
#include "fuzz_support.hpp"
#include "native/core/native_text.hpp"

namespace native = lumrik::native;
using native::WString;
using native::WView;

namespace {

void CheckConversions(std::string_view bytes, WView wide) {
  if (auto w = native::Utf8ToWide(bytes)) {
    auto back = native::WideToUtf8(*w);
    FUZZ_CHECK(back && *back == bytes, bytes);
  }
  if (auto u = native::WideToUtf8(wide)) {
    auto back = native::Utf8ToWide(*u);
    FUZZ_CHECK(back && *back == wide, *u);
  }
}

// Every level of a shallow path, the outer and inner levels of a deep one: checking each
// of hundreds of levels in full made the check quadratic and the target crawl, while
// the middle levels of a deep path differ from their neighbours by one plain element.
std::size_t NextLevel(std::size_t i, std::size_t count) {
  constexpr std::size_t kEdge = 24;
  return (i + 1 == kEdge && count > 2 * kEdge) ? count - kEdge : i + 1;
}

void CheckPlainPath(WView path) {
  const std::string text = native::Narrow(path);
  if (!native::PlainPathText(path)) return;
  FUZZ_CHECK(native::VolumeRootLength(path) == 3, text);
  const auto ends = native::LevelEnds(path);
  FUZZ_CHECK(!ends.empty() && ends.back() == path.size(), text);
  FUZZ_CHECK(std::is_sorted(ends.begin(), ends.end()) &&
                 std::adjacent_find(ends.begin(), ends.end()) == ends.end(),
             text);
  for (std::size_t i = 0; i < ends.size(); i = NextLevel(i, ends.size())) {
    const WView level = path.substr(0, ends[i]);
    FUZZ_CHECK(native::PlainPathText(level), text);
    FUZZ_CHECK(native::IsUnderRoot(path, level), text);
  }
  const auto chain = native::SelfAndAncestors(path);
  FUZZ_CHECK(!chain.empty() && chain.front() == path && chain.back() == path.substr(0, 3), text);
  FUZZ_CHECK(chain.size() == ends.size() + 1, text);
  for (std::size_t i = 1; i < chain.size(); i = NextLevel(i, chain.size()))
    FUZZ_CHECK(native::IsUnderRoot(chain[i - 1],
                                   chain[i].size() == 3 ? chain[i].substr(0, 2) : WView(chain[i])),
               text);
  // A plain path is what path cleaning makes of it.
  FUZZ_CHECK(lumrik::base::winpath::Clean(text) == text, text);
  if (native::OwnedPathRule(path).empty()) FUZZ_CHECK(ends.size() >= 2, text);
}

void CheckComponentPath(WView path) {
  if (!native::CheckRelativeComponentPath(path).empty()) return;
  const auto utf8 = native::WideToUtf8(path);
  if (!utf8) return;
  std::string joined = "C:\\Program Files\\Lumrik\\" + *utf8;
  std::replace(joined.begin(), joined.end(), '/', '\\');
  FUZZ_CHECK(lumrik::base::winpath::Clean(joined) == joined, joined);
}

void CheckTrustee(WView trustee) {
  if (!native::TrusteeTextAcceptable(trustee)) {
    FUZZ_CHECK(!native::ProtectedAccessList(trustee), native::Narrow(trustee));
    return;
  }
  FUZZ_CHECK(trustee.find_first_of(u"();:") == WView::npos, native::Narrow(trustee));
  const auto list = native::ProtectedAccessList(trustee);
  FUZZ_CHECK(list.has_value(), native::Narrow(trustee));
  FUZZ_CHECK(std::count(list->begin(), list->end(), u'(') == 4, native::Narrow(*list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = lumrik::fuzz::AsText(data, size);
  WString wide(size / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  CheckConversions(bytes, wide);

  // The rules see installer strings: the UTF-8 reading when there is one, else UTF-16.
  const WString path = native::Utf8ToWide(bytes).value_or(wide);
  CheckPlainPath(path);
  CheckComponentPath(path);
  CheckTrustee(path);
  return 0;
}

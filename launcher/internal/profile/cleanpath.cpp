/*
 * Splits a slash-separated path into a stack of views over the input, which ".." pops, then joins
 * what is left.
 */
#include "launcher/internal/profile/cleanpath.hpp"

#include <vector>

namespace lumrik::profile::detail {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto next = p.find('/', i);
    if (next == std::string_view::npos) next = p.size();
    auto elem = p.substr(i, next - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // Above a root ".." vanishes, so "/../a" gives "/a"; a relative path keeps it, so
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace lumrik::profile::detail

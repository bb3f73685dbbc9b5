#include "base/winpath.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace lumrik::base::winpath {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Prefix match where a separator in prefix matches either separator, letters match in
// any case, and the prefix must end at an element boundary.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i])) {
      if (!IsSeparator(s[i])) return false;
    } else if (Upper(prefix[i]) != Upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSeparator(s[prefix.size()]);
}

// Length of "\\host\share" after the prefix: up to the second separator after it.
std::size_t UncLen(std::string_view path, std::size_t prefix_len) {
  int count = 0;
  for (std::size_t i = prefix_len; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Builds the cleaned path lazily, remembering whether it still equals the input.
struct LazyBuf {
  std::string_view path;
  std::string buf;
  std::size_t w = 0;
  bool copied = false;

  char At(std::size_t i) const { return copied ? buf[i] : path[i]; }
  void Append(char c) {
    if (!copied) {
      if (w < path.size() && path[w] == c) {
        ++w;
        return;
      }
      buf.assign(path.substr(0, w));
      copied = true;
    }
    buf.resize(w);
    buf.push_back(c);
    ++w;
  }
  std::string Str() const { return copied ? buf.substr(0, w) : std::string(path.substr(0, w)); }
};

std::string FromSlash(std::string s) {
  for (char& c : s)
    if (c == '/') c = kSeparator;
  return s;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t VolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !IsSeparator(path[0])) return 0;
  if (HasPrefixFold(path, R"(\\.\UNC)"))
    return UncLen(path, std::string_view(R"(\\.\UNC\)").size());
  if (HasPrefixFold(path, R"(\\.)") || HasPrefixFold(path, R"(\\?)") ||
      HasPrefixFold(path, R"(\??)")) {
    // Device paths: the element after the prefix belongs to the volume.
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (IsSeparator(rest[i])) return 4 + i;
    return path.size();
  }
  if (path.size() >= 2 && IsSeparator(path[1])) return UncLen(path, 2);
  return 0;
}

std::string_view VolumeName(std::string_view path) { return path.substr(0, VolumeNameLen(path)); }

std::string Clean(std::string_view original) {
  const std::size_t vol_len = VolumeNameLen(original);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (vol_len > 1 && IsSeparator(original[0]) && IsSeparator(original[1]))
      return FromSlash(std::string(original));  // a bare UNC share
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(path[0]);
  const std::size_t n = path.size();
  LazyBuf out{path};
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append(kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        --out.w;
        while (out.w > dotdot && !IsSeparator(out.At(out.w))) --out.w;
      } else if (!rooted) {
        if (out.w > 0) out.Append(kSeparator);
        out.Append('.');
        out.Append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.Append(kSeparator);
      for (; r < n && !IsSeparator(path[r]); ++r) out.Append(path[r]);
    }
  }
  if (out.w == 0) out.Append('.');
  std::string cleaned = out.Str();
  if (vol_len == 0 && out.copied) {
    // Keep a relative path like "a\..\c:" from turning into the drive "c:", and one
    // like "\a\..\??\c:" from turning into a device path.
    bool colon_first = false;
    for (char c : cleaned) {
      if (IsSeparator(c)) break;
      if (c == ':') {
        colon_first = true;
        break;
      }
    }
    if (colon_first) {
      cleaned.insert(0, ".\\");
    } else if (cleaned.size() >= 3 && IsSeparator(cleaned[0]) && cleaned[1] == '?' &&
               cleaned[2] == '?') {
      cleaned.insert(0, "\\.");
    }
  }
  return FromSlash(std::string(original.substr(0, vol_len)) + cleaned);
}

namespace {
template <class Range>
std::string JoinRange(const Range& elements) {
  std::string b;
  char last = 0;
  for (std::string_view e : elements) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(last)) {
      // Never form a UNC prefix out of elements that were not one.
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || IsSeparator(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays drive-relative: "C:f".
    } else {
      b += kSeparator;
      last = kSeparator;
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}
}  // namespace

std::string Join(std::initializer_list<std::string_view> elements) { return JoinRange(elements); }
std::string Join(const std::vector<std::string>& elements) { return JoinRange(elements); }

bool IsAbs(std::string_view path) {
  const std::size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  path.remove_prefix(l);
  return !path.empty() && IsSeparator(path[0]);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::int32_t i = 0, j = 0;
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto na = static_cast<std::int32_t>(a.size());
  const auto nb = static_cast<std::int32_t>(b.size());
  while (i < na && j < nb) {
    const std::int32_t si = i, sj = j;
    UChar32 ca, cb;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    if (ca < 0 || cb < 0) {
      // Invalid sequences only match the same bytes.
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT))
      return false;
  }
  return i == na && j == nb;
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  const std::string_view base_vol = VolumeName(basepath);
  const std::string_view targ_vol = VolumeName(targpath);
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (EqualFold(targ, base)) return std::string(".");
  base.erase(0, base_vol.size());
  targ.erase(0, targ_vol.size());
  if (base == ".") {
    base.clear();
  } else if (base.empty() && VolumeNameLen(base_vol) > 2) {
    base.assign(1, kSeparator);  // a bare UNC share is the root of that share
  }
  const bool base_slashed = !base.empty() && base[0] == kSeparator;
  const bool targ_slashed = !targ.empty() && targ[0] == kSeparator;
  auto cannot = [&] { return Failf("Rel: can't make {} relative to {}", targpath, basepath); };
  if (base_slashed != targ_slashed || !EqualFold(base_vol, targ_vol)) return cannot();
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (!EqualFold(std::string_view(targ).substr(t0, ti - t0),
                   std::string_view(base).substr(b0, bi - b0)))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up before going down.
    std::string out = "..";
    for (std::size_t k = b0; k < bl; ++k)
      if (base[k] == kSeparator) out += "\\..";
    if (t0 != tl) {
      out += kSeparator;
      out += targ.substr(t0);
    }
    return out;
  }
  if (t0 >= tl) return std::string(".");
  return targ.substr(t0);
}

bool SamePath(std::string_view a, std::string_view b) { return EqualFold(Clean(a), Clean(b)); }

bool SameOrChild(std::string_view parent, std::string_view candidate) {
  auto rel = Rel(parent, candidate);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("..\\")) return false;
  return true;
}

std::vector<std::string> Split(std::string_view path) {
  path.remove_prefix(VolumeNameLen(path));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  std::size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const std::string_view vol = VolumeName(path);
  std::size_t i = path.size();
  while (i > vol.size() && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

}  // namespace lumrik::base::winpath

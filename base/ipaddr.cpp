#include "base/ipaddr.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumrik::base::ipaddr {

namespace {

using text::HexDigitValue;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four dotted decimal parts into out[0..3].
bool ParseV4(std::string_view s, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    // At most three digits were read, so value cannot pass 999 or overflow; a fourth digit fails
    // the dot test or the final length check. "0" is accepted, "01" is not.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  int ellipsis = -1;  // byte offset where "::" stands
  int n = 0;          // bytes filled
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    // Relies on the caller passing a zeroed array, because nothing is written for "::" alone.
    if (i == s.size()) return true;
  }
  while (n < 16) {
    std::size_t start = i;
    unsigned group = 0;
    while (i < s.size() && HexDigitValue(s[i]) >= 0 && i - start < 4)
      group = group * 16 + HexDigitValue(s[i++]);
    if (i == start) return false;
    if (i < s.size() && (s[i] == '.' || HexDigitValue(s[i]) >= 0)) {
      // A dotted tail occupies the last four bytes; a fifth hex digit is an error.
      if (s[i] != '.' || n > 12) return false;
      if (!ParseV4(s.substr(start), &out[n])) return false;
      n += 4;
      i = s.size();
      break;
    }
    out[n++] = static_cast<std::uint8_t>(group >> 8);
    out[n++] = static_cast<std::uint8_t>(group);
    if (i == s.size()) break;
    // Refuses a single trailing colon as in "1:", while "1::" passes because a second colon
    // follows.
    if (s[i] != ':' || i + 1 == s.size()) return false;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      if (++i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    // Slides the groups written after "::" to the end, last byte first because the two ranges can
    // overlap. For "1::2", n is 4 and ellipsis is 2: bytes 2 and 3 move to 14 and 15, then bytes 2
    // to 13 are zeroed.
    int tail = n - ellipsis;
    for (int k = tail - 1; k >= 0; --k) out[16 - tail + k] = out[ellipsis + k];
    for (int k = ellipsis; k < 16 - tail; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

bool IPAddress::IsV4Mapped() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddress> IPAddress::Unmap() const {
  if (v4) return *this;
  if (!IsV4Mapped()) return std::nullopt;
  IPAddress out;
  out.v4 = true;
  for (int i = 0; i < 4; ++i) out.bytes[i] = bytes[12 + i];
  return out;
}

bool IPAddress::IsLoopback() const {
  if (auto four = Unmap()) return four->bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IPAddress> ParseIPv4(std::string_view text) {
  IPAddress addr;
  if (!ParseV4(text, addr.bytes.data())) return std::nullopt;
  addr.v4 = true;
  return addr;
}

std::optional<IPAddress> ParseIPv6(std::string_view text) {
  IPAddress addr;
  if (!ParseV6(text, addr.bytes)) return std::nullopt;
  return addr;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  return text.find(':') == std::string_view::npos ? ParseIPv4(text) : ParseIPv6(text);
}

std::string FormatIP(const IPAddress& addr) {
  const auto& b = addr.bytes;
  if (addr.v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (addr.IsV4Mapped()) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (b[2 * g] << 8) | b[2 * g + 1];
  int best = -1, best_len = 1;  // a lone zero group stays written
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // Strictly greater, so the first of two equal runs stays.
    if (g - start > best_len) best = start, best_len = g - start;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // The loop's own increment steps over the last zero group of the run.
      g += best_len - 1;
      continue;
    }
    // A preceding "::" already separates the groups, so no further colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (text::EqualFoldASCII(host, "localhost")) return true;
  const auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace lumrik::base::ipaddr

// IP addresses in their standard text forms, printed the same on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumrik::base::ipaddr {

struct IPAddress {
  // Network byte order; an IPv4 address keeps its four bytes in the first four.
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // The IPv4 address itself, or the one an IPv6 address maps; else nullopt.
  std::optional<IPAddress> Unmap() const;
  // 127.0.0.0/8 (mapped into IPv6 too) or ::1.
  bool IsLoopback() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Dotted decimal with four parts of 0..255 and no leading zeros, or IPv6 text
// (hexadecimal groups, at most one "::", an optional dotted IPv4 tail). Zones, prefixes
// and brackets are refused.
std::optional<IPAddress> ParseIP(std::string_view text);
// One family only: ParseIPv4 takes dotted decimal alone, ParseIPv6 IPv6 text alone
// (a dotted tail included), under the same rules as ParseIP.
std::optional<IPAddress> ParseIPv4(std::string_view text);
std::optional<IPAddress> ParseIPv6(std::string_view text);

// Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, no leading zeros, the longest
// run of two or more zero groups shortened to "::", the first on a tie, and the mapped
// form ::ffff:a.b.c.d).
std::string FormatIP(const IPAddress& addr);

// The one loopback rule of the program: "localhost" in any letter case, or IP text (as
// ParseIP reads it, without brackets or zone) of a loopback address, mapped ones included.
bool IsLoopbackHost(std::string_view host);

}  // namespace lumrik::base::ipaddr

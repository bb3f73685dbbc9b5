#include "base/base64.hpp"

#include <cstdint>

namespace lumrik::base::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t word = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) word |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) word |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[word >> 18 & 63];
    out += kAlphabet[word >> 12 & 63];
    out += n > 1 ? kAlphabet[word >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[word & 63] : '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, const DecodeOptions& options) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (options.skip_line_breaks && (c == '\r' || c == '\n')) continue;
    s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = Value(s[i + static_cast<std::size_t>(k)])) < 0) return std::nullopt;
    const std::uint32_t word =
        static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(word >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(word >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(word & 0xff);
    if (options.strict && ((pad == 2 && (v[1] & 0x0f)) || (pad == 1 && (v[2] & 0x03))))
      return std::nullopt;
  }
  return out;
}

}  // namespace lumrik::base::base64

/*
 * Turns bytes into padded Base64 text and back, three bytes to four symbols at a time. Encoding
 * and the decoder's reverse table share one alphabet string, so the two directions cannot drift
 * apart. Decoding runs a short loop over the groups before the last, then a fuller one for the
 * last group, the one place where padding may stand.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace lumrik::base::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // Going through unsigned char keeps a byte such as 0xff from sign-extending over the rest of
    // the word.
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

bool DecodeTo(std::string_view text, std::string& out, const DecodeOptions& options) {
  static constexpr auto kValues = [] {
    std::array<signed char, 256> t{};
    // '=' stays at -1 too, so padding outside the end of the last group is refused like a foreign
    // symbol.
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  // Declared out here because text may view it for the rest of the call.
  std::string kept;
  if (options.skip_line_breaks && text.find_first_of("\r\n") != std::string_view::npos) {
    kept.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') kept += c;
    text = kept;
  }
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  std::size_t n = 0;
  std::size_t i = 0;
  // Every group before the last holds four symbols and no padding: a symbol outside the
  // alphabet makes the OR of the four negative.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; i + 4 < text.size(); i += 4) {
    const int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
              d = kValues[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const auto word = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[n] = static_cast<char>(word >> 16);
    out[n + 1] = static_cast<char>(word >> 8 & 0xff);
    out[n + 2] = static_cast<char>(word & 0xff);
    n += 3;
  }
  for (; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // "Zm=v" gets pad 0, and "Z===" pad 2; both then fail on the '=' still looked up below.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = kValues[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])]) < 0)
        return false;
    const std::uint32_t word =
        static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out[n++] = static_cast<char>(word >> 16 & 0xff);
    if (pad < 2) out[n++] = static_cast<char>(word >> 8 & 0xff);
    if (pad < 1) out[n++] = static_cast<char>(word & 0xff);
    // Bits that reach no byte: in "Zh==" h is 33, and 33 & 15 = 1, so strict refuses it.
    if (options.strict && ((pad == 2 && (v[1] & 0x0f)) || (pad == 1 && (v[2] & 0x03))))
      return false;
  }
  out.resize(n);
  return true;
}

std::optional<std::string> Decode(std::string_view text, const DecodeOptions& options) {
  std::string out;
  if (!DecodeTo(text, out, options)) return std::nullopt;
  return out;
}

}  // namespace lumrik::base::base64

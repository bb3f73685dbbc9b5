/*
 * Turns bytes drawn from a caller-chosen source into hexadecimal text, or into a named error when
 * the source fails.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

namespace lumrik::base {

const Error ErrRandomSourceFailed = Error::Named("random source failed");

bool CryptoRandom(unsigned char* out, std::size_t n) {
  // RAND_bytes can also return -1, which a plain truth test would take for success.
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

Result<std::string> RandomHexID(RandomSource source) {
  unsigned char bytes[16];
  if (!source(bytes, sizeof bytes)) return Fail(ErrRandomSourceFailed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace lumrik::base

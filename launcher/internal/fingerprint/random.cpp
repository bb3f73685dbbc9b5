#include "launcher/internal/fingerprint/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <limits>

namespace lumrik::fingerprint {

Random::Random(std::uint64_t seed) : engine_(seed) {}

Random::Random(FromCryptoSource) {
  std::array<std::uint32_t, 16> words{};
  // RAND_bytes fails only when OpenSSL cannot seed itself; the OS source that
  // std::random_device reads is then the best one left.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()), static_cast<int>(sizeof(words))) !=
      1) {
    std::random_device device;
    for (auto& word : words) word = device();
  }
  std::seed_seq seq(words.begin(), words.end());
  engine_.seed(seq);
}

Random& Random::Process() {
  static Random process{FromCryptoSource{}};
  return process;
}

std::uint64_t Random::Int63() {
  std::lock_guard lock(mu_);
  return engine_() >> 1;
}

double Random::Float64() {
  for (;;) {
    double f = static_cast<double>(Int63()) / 9223372036854775808.0;  // 2^63
    if (f < 1) return f;
  }
}

std::uint64_t Random::Below(std::uint64_t n) {
  // Reject the top partial block of the 64-bit range so every residue is equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t v = engine_();
    if (v < limit) return v % n;
  }
}

std::vector<std::size_t> Random::Perm(std::size_t n) {
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  std::lock_guard lock(mu_);
  for (std::size_t i = n; i > 1; --i) std::swap(perm[i - 1], perm[Below(i)]);
  return perm;
}

}  // namespace lumrik::fingerprint

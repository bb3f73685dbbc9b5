// The pseudo-random draws behind fingerprint noise, battery levels and device sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace lumrik::fingerprint {

// A locked pseudo-random generator. The process shares one, seeded once from the
// cryptographic random source: generators seeded from the clock repeat their values for
// every call within one clock tick, which would give environments made together the
// same noise and so link them.
class Random {
 public:
  // A generator with a fixed seed, for reproducible draws in tests.
  explicit Random(std::uint64_t seed);

  // The process-wide generator.
  static Random& Process();

  // A uniform 63-bit value.
  std::uint64_t Int63();
  // A uniform draw in [0, 1): a 63-bit value over 2^63, drawn again when it rounds to 1.
  double Float64();
  // A uniform permutation of 0 .. n-1.
  std::vector<std::size_t> Perm(std::size_t n);

 private:
  struct FromCryptoSource {};
  explicit Random(FromCryptoSource);

  // Uniform in [0, n), n > 0, without modulo bias.
  std::uint64_t Below(std::uint64_t n);

  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace lumrik::fingerprint

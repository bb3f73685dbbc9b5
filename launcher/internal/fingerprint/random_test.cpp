#include "launcher/internal/fingerprint/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace lumrik::fingerprint {
namespace {

TEST(RandomTest, SeededGeneratorsRepeatAndProcessDrawsDiffer) {
  Random a(42), b(42);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Int63(), b.Int63());

  // The process generator is shared: draws made at the same moment never repeat one
  // another the way clock-seeded generators within one tick would.
  std::vector<std::uint64_t> draws(16);
  std::vector<std::thread> threads;
  for (auto& slot : draws) threads.emplace_back([&slot] { slot = Random::Process().Int63(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::uint64_t>(draws.begin(), draws.end()).size(), draws.size());
}

TEST(RandomTest, DrawsAreInRangeAndUniform) {
  Random rng(7);
  for (int i = 0; i < 10000; ++i) {
    std::uint64_t v = rng.Int63();
    ASSERT_LT(v, std::uint64_t{1} << 63);
    double f = rng.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }

  // Every position of a permutation is equally likely to receive each value; a biased
  // shuffle (such as swapping with any position) shows up as skewed counts.
  constexpr std::size_t n = 11;
  constexpr int rounds = 22000;
  int first[n] = {}, last[n] = {};
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> perm = rng.Perm(n);
    std::vector<std::size_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    ++first[perm.front()];
    ++last[perm.back()];
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(first[i], rounds / n, rounds / n / 10) << "value " << i << " first";
    EXPECT_NEAR(last[i], rounds / n, rounds / n / 10) << "value " << i << " last";
  }
  EXPECT_TRUE(rng.Perm(0).empty());
}

}  // namespace
}  // namespace lumrik::fingerprint

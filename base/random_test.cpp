#include "base/random.hpp"

#include <gtest/gtest.h>

namespace lumrik::base {
namespace {

TEST(RandomHexIDTest, ThirtyTwoLowerHexDigitsOrANamedError) {
  auto a = RandomHexID(), b = RandomHexID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  // Each nibble lands on its own digit, high one first.
  auto fixed = RandomHexID([](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
    return true;
  });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // Relay credentials and pipe names come from here: no guessable fallback.
  auto failed = RandomHexID([](unsigned char*, std::size_t) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrRandomSourceFailed));
  EXPECT_EQ(failed.error().Text(), "random source failed");
}

}  // namespace
}  // namespace lumrik::base

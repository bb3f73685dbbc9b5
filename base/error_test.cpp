/*
 * Checks that wrapping and joining build the expected text and that identities and typed details
 * stay reachable through the nesting. Half and Quarter give the LUMRIK_TRY macros a call that can
 * fail at either of two steps.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace lumrik::base {
namespace {

const Error ErrSample = Error::Named("sample refusal");

struct StatusDetail {
  int status;
};

TEST(ErrorTest, WrapJoinAndIdentity) {
  Error wrapped = Wrap(Wrap(ErrSample, "open environment"), "start chromium");
  EXPECT_EQ(wrapped.Text(), "start chromium: open environment: sample refusal");
  EXPECT_TRUE(wrapped.Is(ErrSample));
  EXPECT_FALSE(Error("sample refusal").Is(ErrSample)) << "identity, not text, decides";
  // Each call of Named makes its own identity, even for equal text.
  EXPECT_FALSE(Error::Named("sample refusal").Is(ErrSample));

  // Absent parts leave no blank line behind.
  auto joined = Error::Join({std::nullopt, Error("first"), std::nullopt, wrapped});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Text(), "first\nstart chromium: open environment: sample refusal");
  EXPECT_TRUE(joined->Is(ErrSample));
  EXPECT_FALSE(Error::Join({std::nullopt, std::nullopt}));
  EXPECT_EQ(Join(std::nullopt, Error("only"))->Text(), "only");
}

TEST(ErrorTest, DetailsAreFoundThroughCausesAndJoins) {
  Error inner = Error("refused").WithDetail(StatusDetail{404});
  Error outer = WrapF(inner, "fetch {}", "profile");
  EXPECT_EQ(outer.Text(), "fetch profile: refused");
  ASSERT_NE(As<StatusDetail>(outer), nullptr);
  EXPECT_EQ(As<StatusDetail>(outer)->status, 404);
  // The detail now lies two levels down, in the cause of the second part.
  auto joined = Error::Join({Error("other"), outer});
  ASSERT_NE(As<StatusDetail>(*joined), nullptr);
  EXPECT_EQ(As<int>(outer), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = LUMRIK_TRY_WRAP(Half(v), "first half");
  return LUMRIK_TRY(Half(h));
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  // 3 fails in the first Half, where the phrase is added; 6 gives 3, which fails in the second,
  // where none is.
  EXPECT_EQ(Quarter(3).error().Text(), "first half: odd value 3");
  EXPECT_EQ(Quarter(6).error().Text(), "odd value 3");
}

}  // namespace
}  // namespace lumrik::base

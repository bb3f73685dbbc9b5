/*
 * Checks how a Call carries text between a linked string stack and a command. Pop takes arguments
 * from the top, Push adds results, and Fail or FailWindows notes an error that Finish pushes after
 * the results, so the reader meets it first. PushText and DrainStack play the part of the
 * command's caller. One allocator serves both sides, so it has to be passed along to them.
 */
#include "native/core/frame.hpp"

#include <gtest/gtest.h>

namespace lumrik::native {
namespace {

class FrameTest : public testing::Test {
 protected:
  // Empties the stack even when an ASSERT has left a test early.
  ~FrameTest() override { DrainStack(&top_, allocator_); }
  StackAllocator allocator_ = PortableAllocator();
  StackElement* top_ = nullptr;
};

TEST_F(FrameTest, PopsInOrderAndReadsMissingArgumentsAsEmpty) {
  PushText(&top_, 1024, u"second", allocator_);
  PushText(&top_, 1024, u"first", allocator_);
  Call call(1024, &top_, allocator_);
  EXPECT_EQ(call.Pop(), u"first");
  EXPECT_EQ(call.Pop(), u"second");
  EXPECT_EQ(call.Pop(), u"");
  EXPECT_EQ(top_, nullptr);
}

TEST_F(FrameTest, TextsAreCutToCapacity) {
  // An element longer than this call's capacity (the installer may use a larger one).
  PushText(&top_, 2000, WString(1200, u'x'), allocator_);
  Call call(1024, &top_, allocator_);
  EXPECT_EQ(call.Pop().size(), 1023u);
  call.Push(WString(1200, u'y'));
  const auto texts = DrainStack(&top_, allocator_);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], WString(1023, u'y'));
}

// A cut never parts a surrogate pair: it comes before the pair.
TEST_F(FrameTest, CutsKeepSurrogatePairsWhole) {
  const WString face = u"\U0001F600";
  struct Case {
    WString text;
    std::size_t kept;
  };
  // With capacity 1024, 1023 units fit beside the terminator. 1022 units plus a pair make 1024, so
  // the cut would land inside the pair and falls back to 1022.
  const Case cases[] = {
      {WString(1022, u'x') + face, 1022},  // the pair would straddle the cut
      {WString(1021, u'x') + face, 1023},  // fits exactly
      {WString(1023, u'x') + face, 1023},  // the cut falls before the pair anyway
      {WString(1022, u'x') + face + u"y", 1022},
  };
  for (const Case& c : cases) {
    PushText(&top_, 1024, c.text, allocator_);
    // This longer element lies on top, so Pop makes the cut; the one below was cut when PushText
    // stored it.
    PushText(&top_, 4096, c.text, allocator_);
    Call call(1024, &top_, allocator_);
    EXPECT_EQ(call.Pop(), c.text.substr(0, c.kept));
    EXPECT_EQ(DrainStack(&top_, allocator_), (std::vector<WString>{c.text.substr(0, c.kept)}));
  }
  Call call(1024, &top_, allocator_);
  // 510 units plus a pair pass the 511-unit error slot by one, so the pair goes whole.
  call.Fail(WString(510, u'e') + face);
  EXPECT_EQ(call.Error(), WString(510, u'e'));
}

TEST_F(FrameTest, ResultsThenFirstErrorLast) {
  Call call(1024, &top_, allocator_);
  call.Push(u"type");
  call.Push(u"value");
  call.FailWindows(u"Pin directory failed", 5);
  call.Fail(u"later");
  EXPECT_TRUE(call.Failed());
  call.Finish();
  EXPECT_EQ(DrainStack(&top_, allocator_),
            (std::vector<WString>{u"Pin directory failed (Windows 5)", u"value", u"type"}));
}

TEST_F(FrameTest, ErrorSlotHoldsAtMost511Characters) {
  Call call(1024, &top_, allocator_);
  call.Fail(WString(600, u'e'));
  EXPECT_EQ(call.Error().size(), 511u);
  Call ok(1024, &top_, allocator_);
  ok.Finish();
  EXPECT_EQ(DrainStack(&top_, allocator_), (std::vector<WString>{u""}));
}

TEST_F(FrameTest, ConversionFailuresAreTheCommandsError) {
  Call call(1024, &top_, allocator_);
  EXPECT_FALSE(call.ToUtf8(WString(1, char16_t(0xD800))).has_value());
  EXPECT_FALSE(call.ToWide("\xFF").has_value());
  EXPECT_EQ(call.Error(), u"Invalid Unicode");
}

}  // namespace
}  // namespace lumrik::native

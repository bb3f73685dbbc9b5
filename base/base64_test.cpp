/*
 * Checks Base64 in both directions against fixed pairs, then the inputs the decoder must refuse
 * and the options that change what it accepts.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::base64 {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  struct Case {
    std::string_view bytes, text;
  };
  // The explicit length 3 keeps the trailing zero byte in the view; the last two rows reach the
  // symbols '+' and '/'.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), std::string(c.bytes)) << c.text;
  }
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Zm9", "Z===", "Zm=v", "Zg==Zg==", "Zm-vYg==", "-_8=", "Zm 9v", "Zm9v\t"})
    EXPECT_FALSE(Decode(bad)) << bad;
  EXPECT_EQ(Decode("Zm9v\r\nYg=="), "foob") << "line breaks are skipped";
  EXPECT_FALSE(Decode("Zm9v\nYg==", {.skip_line_breaks = false}));
  // "Zh==" carries set bits after the last byte: accepted unless strict.
  EXPECT_EQ(Decode("Zh=="), "f");
  EXPECT_FALSE(Decode("Zh==", {.strict = true}));
  // '9' is 61 and 61 & 3 = 1, a spare bit set; '8' is 60 and leaves both clear.
  EXPECT_FALSE(Decode("Zm9=", {.strict = true}));
  EXPECT_EQ(Decode("Zm8=", {.strict = true}), "fo");
}

}  // namespace
}  // namespace lumrik::base::base64

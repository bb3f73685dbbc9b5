#include "base/text.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::text {
namespace {

TEST(TextTest, QuoteMatchesPercentQ) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // invalid UTF-8: each offending byte on its own
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // printable Unicode kept, everything else escaped by code point
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // U+1F600 symbol
      {"e\xcc\x81", "\"e\xcc\x81\""},                    // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},                       // no-break space
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},                   // format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                   // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, DecodeRuneAndValidity) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"", kRuneError, 0, true},
      {"A", 'A', 1, true},
      {"\xc3\xa9x", 0xE9, 2, false},  // validity is of the whole input: 'x' is fine
      {"\xe4\xb8\x96", 0x4E16, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc1\xbf", kRuneError, 1, false},
      {"\xe0\x9f\xbf", kRuneError, 1, false},
      {"\xed\xbf\xbf", kRuneError, 1, false},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1, false},
      {"\xf5\x80\x80\x80", kRuneError, 1, false},
      {"\x80", kRuneError, 1, false},
      {"\xe4\xb8", kRuneError, 1, false},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(r.width, c.width) << Quote(c.in);
  }
  EXPECT_TRUE(ValidUTF8("\xc3\xa9x"));
  EXPECT_FALSE(ValidUTF8("ok\xe4\xb8"));
  // Past a run of ASCII read eight bytes at a time.
  EXPECT_TRUE(ValidUTF8("plain ascii \xc3\xa9 and more ascii"));
  EXPECT_FALSE(ValidUTF8("plain ascii\xe4\xb8"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));

  std::string out;
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x4E16}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}})
    AppendRune(out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TextTest, TrimUnicodeSpace) {
  struct Case {
    std::string_view in, both, left, right;
  };
  const Case cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b", "a b \r\n", " \t\n\v\f\r a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x", "x\xe3\x80\x80", "\xc2\xa0x"},
      {"\xc2\x85x\xe2\x80\xa9", "x", "x\xe2\x80\xa9", "\xc2\x85x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width is no space
      {" x\xff ", "x\xff", "x\xff ", " x\xff"},
      {" \xe2\x80 ", "\xe2\x80", "\xe2\x80 ", " \xe2\x80"},
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.both) << Quote(c.in);
    EXPECT_EQ(TrimLeftSpace(c.in), c.left) << Quote(c.in);
    EXPECT_EQ(TrimRightSpace(c.in), c.right) << Quote(c.in);
  }
  EXPECT_FALSE(IsSpace(0x1C));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_TRUE(IsSpace(0x2028));
}

TEST(TextTest, ASCIICaseFolding) {
  EXPECT_EQ(ToLowerASCII("Token-\xc3\x89Z"), "token-\xc3\x89z");
  EXPECT_EQ(ToUpperASCII("user_id-\xc3\xa9"), "USER_ID-\xc3\xa9");
  EXPECT_TRUE(EqualFoldASCII("Http_Service", "hTTP_sERVICE"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89")) << "only ASCII letters fold";
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  EXPECT_FALSE(EqualFoldASCII("[", "{")) << "no folding outside letters";
}

TEST(TextTest, HexDigitValueTakesBothCasesOnly) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'`', -1}, {'@', -1}, {'\0', -1}, {'\xff', -1}};
  for (auto [c, want] : cases) EXPECT_EQ(HexDigitValue(c), want) << static_cast<int>(c);
}

}  // namespace
}  // namespace lumrik::base::text

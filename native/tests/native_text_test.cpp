/*
 * Tests pure text helpers on fixed inputs: Unicode conversion, number reading, path rules, the
 * access-list text and the names built for locks and guard files. They work on their arguments
 * alone, so no stack, fixture or file is needed. Two ways of refusing recur: the checks of
 * component and owned paths give back the message, empty for a good path, while conversions and
 * the access list give an empty optional.
 */
#include "native/core/native_text.hpp"

#include <gtest/gtest.h>

namespace lumrik::native {
namespace {

TEST(NativeText, StrictUtfConversions) {
  EXPECT_EQ(Utf8ToWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            WString(u"a\u00E9\u20AC\U0001F600"));
  // Overlong forms, an encoded surrogate, a value above U+10FFFF, sequences cut short, a lone
  // continuation byte and a byte that UTF-8 does not use.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                          "\xE2\x82", "\x80", "\xFF"}) {
    EXPECT_FALSE(Utf8ToWide(bad).has_value()) << testing::PrintToString(bad);
  }
  EXPECT_EQ(WideToUtf8(u"\u00E9\U0001F600"), std::string("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(WideToUtf8(WString(1, char16_t(0xD800))).has_value());
  EXPECT_FALSE(WideToUtf8(WString(u"a") + char16_t(0xDC00)).has_value());
}

TEST(NativeText, NumberReaders) {
  struct Case {
    const char16_t* text;
    std::int64_t lenient;
    std::optional<std::int64_t> strict;
  };
  // The lenient reader takes the digits it can and stops, so 5x is 5 and abc is 0, and it clamps
  // to the 64-bit limits. The strict one wants digits to the end and no overflow, yet both accept
  // leading blanks and a plus sign: "  -42" is -42, but "5 " has no strict value.
  const Case cases[] = {
      {u"5", 5, 5},
      {u"  -42", -42, -42},
      {u"+7", 7, 7},
      {u"1234abc", 1234, std::nullopt},
      {u"5x", 5, std::nullopt},
      {u"", 0, std::nullopt},
      {u"abc", 0, std::nullopt},
      {u"-", 0, std::nullopt},
      {u"9223372036854775807", INT64_MAX, INT64_MAX},
      {u"-9223372036854775808", INT64_MIN, INT64_MIN},
      {u"99999999999999999999", INT64_MAX, std::nullopt},
      {u"-99999999999999999999", INT64_MIN, std::nullopt},
      {u"9223372036854775808", INT64_MAX, std::nullopt},
      {u"5 ", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadLenientInt64(c.text), c.lenient) << Narrow(c.text);
    EXPECT_EQ(ReadStrictInt64(c.text), c.strict) << Narrow(c.text);
  }
}

TEST(NativeText, IdentifiersAndTime) {
  EXPECT_EQ(InstallationIdFromGuidText(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"),
            u"0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_TRUE(ValidInstallationId(u"0a1b2c3d4e5f60718293a4b5c6d7e8f9"));
  EXPECT_FALSE(ValidInstallationId(u"0A1B2C3D4E5F60718293A4B5C6D7E8F9"));
  EXPECT_FALSE(ValidInstallationId(u"0a1b2c3d4e5f60718293a4b5c6d7e8f"));
  const WString digest(64, u'a');
  EXPECT_TRUE(ValidDigest(digest));
  EXPECT_FALSE(ValidDigest(digest.substr(1)));
  EXPECT_FALSE(ValidDigest(digest + u"0"));
  EXPECT_FALSE(ValidDigest(u"A" + digest.substr(1)));
  EXPECT_EQ(TimeText(2026, 1, 2, 3, 4, 5), u"2026-01-02T03:04:05Z");
  EXPECT_EQ(TimeText(987, 12, 31, 23, 59, 59), u"0987-12-31T23:59:59Z");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexLower(bytes, 4), "000fa0ff");
  EXPECT_EQ(WindowsErrorText(u"Pin directory failed", 5), u"Pin directory failed (Windows 5)");
}

TEST(NativeText, PlainPathRule) {
  for (const char16_t* good :
       {u"C:\\a", u"C:\\Program Files\\Lumrik", u"c:\\a\\b.txt", u"C:\\a\\.hidden", u"C:\\a b\\c",
        u"C:\\a\\com10.txt", u"C:\\console", u"C:\\nul-x\\aux2", u"z:\\LPT0"}) {
    EXPECT_TRUE(PlainPathText(good)) << Narrow(good);
  }
  // Three characters of drive and 996 more make 999, the longest accepted; the list of bad paths
  // holds the same text with one character added.
  const WString long_path = u"C:\\" + WString(996, u'a');
  EXPECT_EQ(long_path.size(), 999u);
  EXPECT_TRUE(PlainPathText(long_path));
  // Device names count with an extension and in deeper directories too, also with a blank before
  // the dot; the superscript one after lpt counts as a digit. com10 and LPT0 above are ordinary
  // names.
  const WString bad[] = {
      u"",
      u"C:\\",
      u"C:",
      u"a\\b\\c",
      u"\\\\server\\share\\x",
      u"C:/a/b",
      u"C:\\a/b",
      u"C:\\a\\..",
      u"C:\\..\\a",
      u"C:\\a\\..b",
      u"C:\\a\\.\\b",
      u"C:\\a:stream",
      u"C:\\a\\\\b",
      u"C:\\a\\",
      u"C:\\a\\.",
      u"C:\\a.",
      u"C:\\a \\b",
      u"C:\\Data ",
      u"C:a\\b",
      long_path + u"a",
      // Devices, wherever they stand, and drives that are not letters.
      u"C:\\NUL",
      u"C:\\a\\con\\b",
      u"C:\\a\\COM1.txt",
      u"C:\\a\\CONIN$",
      u"C:\\a\\conout$.log",
      u"C:\\a\\nul .txt",
      u"C:\\a\\lpt\u00B9",
      u"1:\\a",
      u"\u00C4:\\a",
  };
  for (const WString& path : bad) EXPECT_FALSE(PlainPathText(path)) << Narrow(path);
}

TEST(NativeText, LevelsRootsAndAncestors) {
  EXPECT_EQ(LevelEnds(u"C:\\a\\bc\\d"), (std::vector<std::size_t>{4, 7, 9}));
  EXPECT_EQ(LevelEnds(u"\\\\s\\sh\\a\\b", 7), (std::vector<std::size_t>{8, 10}));
  // The length includes the separator after the drive or share; 0 means that no root was
  // recognised, as for \\srv\share with nothing behind it.
  const std::pair<const char16_t*, std::size_t> roots[] = {
      {u"C:\\a", 3},
      {u"\\\\?\\C:\\a", 7},
      {u"\\\\srv\\share\\a", 12},
      {u"\\\\?\\UNC\\srv\\share\\a", 18},
      {u"\\\\.\\pipe\\x", 0},
      {u"\\\\srv\\\\a", 0},
      {u"\\\\srv\\share", 0},
      {u"1:\\a", 0},
      {u"a\\b", 0},
  };
  for (const auto& [path, length] : roots)
    EXPECT_EQ(VolumeRootLength(path), length) << Narrow(path);
  EXPECT_TRUE(IsUnderRoot(u"C:\\Apps\\Lumrik", u"c:\\apps\\lumrik"));
  EXPECT_TRUE(IsUnderRoot(u"C:\\Apps\\Lumrik\\x", u"C:\\Apps\\Lumrik"));
  // A root matches only at a separator, so Lumrik-Test is not under Lumrik; a root given with a
  // trailing separator does not match either.
  EXPECT_FALSE(IsUnderRoot(u"C:\\Apps\\Lumrik-Test", u"C:\\Apps\\Lumrik"));
  EXPECT_FALSE(IsUnderRoot(u"C:\\Apps\\Lumrik\\x", u"C:\\Apps\\Lumrik\\"));
  EXPECT_EQ(SelfAndAncestors(u"C:\\a\\b\\c"),
            (std::vector<WString>{u"C:\\a\\b\\c", u"C:\\a\\b", u"C:\\a", u"C:\\"}));
  EXPECT_EQ(SelfAndAncestors(u"C:\\"), (std::vector<WString>{u"C:\\"}));
  EXPECT_TRUE(IsClientImage(u"CHROME.EXE"));
  EXPECT_TRUE(IsClientImage(u"chrome_crashpad_handler.exe"));
  EXPECT_FALSE(IsClientImage(u"chrome.exe.bak"));
}

TEST(NativeText, RelativeComponentPaths) {
  struct Case {
    const char16_t* path;
    const char16_t* refusal;
  };
  // An empty refusal means the path is good. The message names the rule that was hit: a component
  // ending in a dot or blank is noncanonical, while a device name is reserved even with an
  // extension.
  const Case cases[] = {
      {u"Chrome-bin/chrome.exe", u""},
      {u"com10.txt", u""},
      {u"lpt0", u""},
      {u"", u"Invalid relative component path"},
      {u"/a", u"Invalid relative component path"},
      {u"a\\b", u"Invalid relative component path"},
      {u"a:b", u"Invalid relative component path"},
      {u"a*", u"Invalid relative component path"},
      {u"a//b", u"Noncanonical component path"},
      {u"a/", u"Trailing component separator"},
      {u"a./b", u"Noncanonical component path"},
      {u"a ", u"Noncanonical component path"},
      {u"a.", u"Noncanonical component path"},
      {u"com1.txt", u"Reserved component path"},
      {u"x/Nul.log", u"Reserved component path"},
      {u"LPT9", u"Reserved component path"},
      {u"a/conin$", u"Reserved component path"},
      {u"a\tb", u"Control character in component path"},
      {u"a\x7f", u"Control character in component path"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckRelativeComponentPath(c.path), c.refusal) << Narrow(c.path);
  EXPECT_EQ(CheckRelativeComponentPath(WString(1000, u'a')), u"Invalid relative component path");
}

TEST(NativeText, OwnedPathRule) {
  EXPECT_EQ(OwnedPathRule(u"C:\\"), u"Refusing to delete a volume root");
  // A directory straight under the root is refused like the root itself, so an owned path needs at
  // least two levels.
  EXPECT_EQ(OwnedPathRule(u"C:\\Data"), u"Refusing to delete a volume root");
  EXPECT_EQ(OwnedPathRule(u"relative"), u"Refusing to delete a volume root");
  EXPECT_EQ(OwnedPathRule(u"C:\\Data\\x"), u"");
  EXPECT_EQ(OwnedPathRule(u"C:\\Data\\" + WString(992, u'x')), u"Owned path is too long");
}

TEST(NativeText, ProtectedAccessListTrustee) {
  // The 75 characters expected for AU are 73 fixed ones and the trustee, so three characters of
  // the template stand where the trustee goes.
  EXPECT_EQ(WString(kProtectedAccessListTemplate).size() - 3, 73u);
  EXPECT_EQ(
      ProtectedAccessList(u"AU"),
      WString(u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;AU)(A;OICI;FRFX;;;OW)"));
  EXPECT_TRUE(ProtectedAccessList(u"S-1-5-21-1004336348-1177238915-682003330-1001").has_value());
  EXPECT_TRUE(ProtectedAccessList(u"S-1-0x000000000005-18").has_value());
  // Anything that could close the entry and add one of its own is refused.
  for (const char16_t* bad : {u"", u"WD", u"AU)(A;OICI;FA;;;WD", u"S-1-5-21-1)(A;;FA;;;WD", u"S-1",
                              u"S--5-18", u"S-1-5-18 ", u"s-1-5-18"}) {
    EXPECT_FALSE(ProtectedAccessList(bad).has_value()) << Narrow(bad);
  }
  // Grows in steps of two while they fit, so two more characters are bound to pass the limit.
  WString longest = u"S-1-5";
  while (longest.size() + 2 <= kMaxTrusteeLength) longest += u"-1";
  EXPECT_TRUE(ProtectedAccessList(longest).has_value());
  EXPECT_FALSE(ProtectedAccessList(longest + u"11").has_value());
}

TEST(NativeText, MaintenanceMutexNameInput) {
  const std::string input = MaintenanceDigestInput("install", "c:\\program files\\lumrik");
  EXPECT_EQ(input, std::string("install\0c:\\program files\\lumrik", 31));
  EXPECT_EQ(MaintenanceMutexName(std::string(64, 'a')),
            u"Global\\Lumrik.Maintenance." + WString(64, u'a'));
  EXPECT_EQ(GuardFilePath(u"C:\\a", u"{G}"), u"C:\\a\\.lumrik-directory-guard-{G}.tmp");
  EXPECT_EQ(TemporaryCopyPath(u"C:\\a", u"{G}"), u"C:\\a\\.lumrik-copy-{G}");
}

}  // namespace
}  // namespace lumrik::native

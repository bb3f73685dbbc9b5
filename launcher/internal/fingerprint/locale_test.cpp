#include <gtest/gtest.h>

#include "launcher/internal/fingerprint/fingerprint.hpp"

namespace lumrik::fingerprint {
namespace {

TEST(SpeechVoicesTest, MarksTheBestMatch) {
  struct Case {
    const char* locale;
    const char* marked;  // nullptr: none
  };
  const Case cases[] = {
      {"en-US", "Google US English"},
      {"EN_gb", "Google UK English Female"},  // the first of two en-GB rows
      {"en-AU", "Google UK English Female"},  // the first English row in table order
      {"zh", "Google \u570b\u8a9e\uff08\u81fa\u7063\uff09"},
      {"zh-cn", "Google\u00a0\u666e\u901a\u8bdd\uff08\u4e2d\u56fd\u5927\u9646\uff09"},
      {"pt-PT", "Google portugu\u00eas do Brasil"},
      {"\u00a0 de_at\u3000", "Google Deutsch"},
      {"es-us", "Google espa\u00f1ol de Estados Unidos"},
      {"xx-YY", nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {"-US", nullptr},  // no primary language to fall back on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    std::vector<SpeechSynthesisVoice> voices = SpeechSynthesisVoicesForLocale(c.locale);
    ASSERT_EQ(voices.size(), 22u);
    int marked = 0;
    for (const SpeechSynthesisVoice& v : voices) {
      EXPECT_EQ(v.voiceURI, v.name);
      EXPECT_EQ(v.is_default, v.localService);
      if (!v.is_default) continue;
      ++marked;
      EXPECT_EQ(v.name, c.marked);
    }
    EXPECT_EQ(marked, c.marked ? 1 : 0);
  }
}

TEST(SpeechVoicesTest, KeepsTheEnginesExactNames) {
  // The browser matches voices by name: the no-break spaces and full-width brackets are
  // part of them.
  std::vector<SpeechSynthesisVoice> voices = SpeechSynthesisVoicesForLocale("");
  EXPECT_EQ(voices[0].name, "Microsoft Noora - Finnish (Finland)");
  EXPECT_EQ(voices[2].name, "Microsoft Orla - Irish(Ireland)");
  EXPECT_EQ(voices[17].name,
            "Google \xe5\x9c\x8b\xe8\xaa\x9e\xef\xbc\x88\xe8\x87\xba\xe7\x81\xa3\xef\xbc\x89");
  EXPECT_EQ(voices[20].name,
            "Google\xc2\xa0\xe6\x99\xae\xe9\x80\x9a\xe8\xaf\x9d\xef\xbc\x88\xe4\xb8\xad\xe5\x9b\xbd"
            "\xe5\xa4\xa7\xe9\x99\x86\xef\xbc\x89");
  EXPECT_EQ(
      voices[21].name,
      "Google\xc2\xa0\xe7\xb2\xa4\xe8\xaa\x9e\xef\xbc\x88\xe9\xa6\x99\xe6\xb8\xaf\xef\xbc\x89");
  EXPECT_EQ(voices[21].lang, "zh-HK");
}

TEST(SpeechVoicesTest, IndexOverACallersList) {
  std::vector<SpeechSynthesisVoice> voices = {{.name = "a", .lang = "fr_CA"},
                                              {.name = "b", .lang = "FR-fr"}};
  EXPECT_EQ(SpeechSynthesisVoiceIndex(voices, "fr-fr"), 1);
  EXPECT_EQ(SpeechSynthesisVoiceIndex(voices, "fr"), 0);
  EXPECT_EQ(SpeechSynthesisVoiceIndex(voices, "de"), -1);
  EXPECT_EQ(SpeechSynthesisVoiceIndex({}, "fr"), -1);
  EXPECT_EQ(NormalizeLocale(" ZH_Hant_TW "), "zh-hant-tw");
  EXPECT_EQ(PrimaryLocalePart("ZH_Hant_TW"), "zh");
  EXPECT_EQ(PrimaryLocalePart("EN"), "en");
}

TEST(LocaleFromIPMetadataTest, JoinsLanguageAndCountry) {
  struct Case {
    const char* language;
    const char* country;
    const char* want;
  };
  const Case cases[] = {
      {"en", "US", "en-US"},    {"ZH", "cn", "zh-CN"},       {" de ", "\u00a0at ", "de-AT"},
      {"pt-BR", "US", "pt-BR"},  // a language with its own region stays
      {"Pt-br", "", "Pt-br"},    // unchanged, not lower-cased
      {"en", "", "en"},         {"en", "  ", "en"},          {"", "US", ""},
      {"  ", "US", ""},         {"zh_CN", "CN", "zh_cn-CN"},  // an underscore is no "-"
  };
  for (const Case& c : cases) {
    IPMetadata meta;
    meta.Language = c.language;
    meta.CountryCode = c.country;
    EXPECT_EQ(LocaleFromIPMetadata(meta), c.want) << c.language << "/" << c.country;
  }
}

TEST(LanguageFromCountryTest, GivesTheLikelyLanguageOfCountriesOnly) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"US", "en"},  {"us", "en"},  {" de ", "de"}, {"CN", "zh"}, {"HK", "zh"}, {"IN", "hi"},
      {"BE", "nl"},  {"XK", "sq"},   // private use, but Kosovo
      {"USA", "en"}, {"840", "en"},  // alpha-3 and numeric forms of the same country
      {"AQ", ""},                    // a territory without a likely language
      {"EU", ""},    {"UN", ""},    {"150", ""},    {"419", ""},  {"001", ""},  // groups of regions
      {"ZZ", ""},    {"QO", ""},    {"XA", ""},     {"AA", ""},  // unknown and private use
      {"", ""},      {"U", ""},     {"USAA", ""},   {"U1", ""},   {"und", ""},  {"en-US", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(IPLanguageFromCountry(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace lumrik::fingerprint

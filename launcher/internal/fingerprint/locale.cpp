#include <unicode/uloc.h>
#include <unicode/uregion.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/fingerprint/text.hpp"

namespace lumrik::fingerprint {

namespace {

struct VoiceRow {
  const char* name;
  const char* lang;
};

// U+00A0 stands between "Google" and the name in the last two rows, and the brackets of
// the Chinese names are the full-width U+FF08 and U+FF09, as the engines report them.
constexpr std::array<VoiceRow, 22> defaultTTSEngines = {{
    {"Microsoft Noora - Finnish (Finland)", "fi-FI"},
    {"Microsoft Ona - Lithuanian (Lithuania)", "lt-LT"},
    {"Microsoft Orla - Irish(Ireland)", "ga-IE"},
    {"Google Bahasa Indonesia", "id-ID"},
    {"Google Deutsch", "de-DE"},
    {"Google espa\u00f1ol", "es-ES"},
    {"Google espa\u00f1ol de Estados Unidos", "es-US"},
    {"Google fran\u00e7ais", "fr-FR"},
    {"Google italiano", "it-IT"},
    {"Google Nederlands", "nl-NL"},
    {"Google polski", "pl-PL"},
    {"Google portugu\u00eas do Brasil", "pt-BR"},
    {"Google UK English Female", "en-GB"},
    {"Google UK English Male", "en-GB"},
    {"Google US English", "en-US"},
    {"Google \u0440\u0443\u0441\u0441\u043a\u0438\u0439", "ru-RU"},
    {"Google \u0939\u093f\u0928\u094d\u0926\u0940", "hi-IN"},
    {"Google \u570b\u8a9e\uff08\u81fa\u7063\uff09", "zh-TW"},
    {"Google \u65e5\u672c\u8a9e", "ja-JP"},
    {"Google \ud55c\uad6d\uc758", "ko-KR"},
    {"Google\u00a0\u666e\u901a\u8bdd\uff08\u4e2d\u56fd\u5927\u9646\uff09", "zh-CN"},
    {"Google\u00a0\u7ca4\u8a9e\uff08\u9999\u6e2f\uff09", "zh-HK"},
}};

}  // namespace

std::string NormalizeLocale(std::string_view locale) {
  std::string s(base::text::TrimSpace(locale));
  for (char& c : s)
    if (c == '_') c = '-';
  return ToLower(s);
}

std::string PrimaryLocalePart(std::string_view locale) {
  std::string s = NormalizeLocale(locale);
  return s.substr(0, s.find('-'));
}

int SpeechSynthesisVoiceIndex(std::span<const SpeechSynthesisVoice> voices,
                              std::string_view locale) {
  const std::string wanted = NormalizeLocale(locale);
  if (wanted.empty()) return -1;
  for (std::size_t i = 0; i < voices.size(); ++i)
    if (NormalizeLocale(voices[i].lang) == wanted) return static_cast<int>(i);
  const std::string primary = PrimaryLocalePart(wanted);
  if (primary.empty()) return -1;
  for (std::size_t i = 0; i < voices.size(); ++i)
    if (PrimaryLocalePart(voices[i].lang) == primary) return static_cast<int>(i);
  return -1;
}

std::string LocaleFromIPMetadata(const IPMetadata& meta) {
  std::string_view language = base::text::TrimSpace(meta.Language);
  if (language.empty()) return "";
  std::string country = ToUpper(base::text::TrimSpace(meta.CountryCode));
  if (language.find('-') == std::string_view::npos && !country.empty())
    return ToLower(language) + "-" + country;
  return std::string(language);
}

std::string IPLanguageFromCountry(std::string_view code) {
  const std::string region = base::text::ToUpperASCII(base::text::TrimSpace(code));
  // The shapes of region codes: ISO 3166-1 alpha-2 or alpha-3, or UN M.49 digits.
  const bool letters =
      std::all_of(region.begin(), region.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool digits =
      std::all_of(region.begin(), region.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!((letters && (region.size() == 2 || region.size() == 3)) || (digits && region.size() == 3)))
    return "";

  UErrorCode status = U_ZERO_ERROR;
  const URegion* found = uregion_getRegionFromCode(region.c_str(), &status);
  // Territories are the countries and autonomous areas (XK included); continents, groups
  // such as EU, the unknown region and private-use codes are other types or unknown.
  if (U_FAILURE(status) || uregion_getType(found) != URGN_TERRITORY) return "";

  const std::string undetermined = std::string("und_") + uregion_getRegionCode(found);
  char likely[ULOC_FULLNAME_CAPACITY] = {};
  uloc_addLikelySubtags(undetermined.c_str(), likely, sizeof likely, &status);
  char language[ULOC_LANG_CAPACITY] = {};
  uloc_getLanguage(likely, language, sizeof language, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return "";
  std::string out = language;
  return out == "und" ? "" : out;
}

std::vector<SpeechSynthesisVoice> SpeechSynthesisVoicesForLocale(std::string_view locale) {
  std::vector<SpeechSynthesisVoice> voices;
  voices.reserve(defaultTTSEngines.size());
  for (const VoiceRow& row : defaultTTSEngines)
    voices.push_back({.name = row.name, .lang = row.lang, .voiceURI = row.name});
  if (int i = SpeechSynthesisVoiceIndex(voices, locale); i >= 0) {
    voices[i].is_default = true;
    voices[i].localService = true;
  }
  return voices;
}

}  // namespace lumrik::fingerprint

#include "base/redact.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::redact {
namespace {

TEST(RedactTest, SanitizeHidesSecrets) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"dial https://user:pw@proxy.example:8443/p?key=1#frag failed",
       "dial https://proxy.example:8443/p failed"},
      {"url \"http://a.example/?\" and 'http://b.example/x#y'",
       "url \"http://a.example/\" and 'http://b.example/x'"},
      {"Authorization: Bearer abc.def, next", "Authorization: [REDACTED], next"},
      {"proxy-authorization=Basic dTpw", "proxy-authorization=[REDACTED]"},
      {"api_key = 'se cret' token:\"t 1\" Set-Cookie: sid=42; path=/",
       "api_key=[REDACTED] token=[REDACTED] Set-Cookie=[REDACTED]; path=/"},
      {"x-api-key=k password-free id_token=keep",
       "x-api-key=[REDACTED] password-free id_token=keep"},
      {"nothing to hide: port 10808", "nothing to hide: port 10808"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(RedactTest, TruncateCountsCharacters) {
  EXPECT_EQ(Truncate("  abc \n", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc\u2026");
  EXPECT_EQ(Truncate("\u4e2d\u6587\u5b57", 2), "\u4e2d\u6587\u2026")
      << "not cut inside a character";
  EXPECT_EQ(Truncate("abc", 0), "");
}

}  // namespace
}  // namespace lumrik::base::redact

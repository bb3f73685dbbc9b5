/*
 * Pins down what Sanitize takes out of free text and how Truncate shortens it. The Sanitize test
 * walks a table of inputs with their exact results, so a change to the words around a secret fails
 * as surely as a secret left in. The Truncate test fixes the order of trimming, counting and
 * marking the cut.
 */
#include "base/redact.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::redact {
namespace {

TEST(RedactTest, SanitizeHidesSecrets) {
  struct Case {
    std::string_view in, want;
  };
  // Addresses lose user information, query and fragment but keep port and path. The separator
  // after a secret's name becomes a bare "=", except that the authorization names keep the one
  // they had.
  const Case cases[] = {
      {"dial https://user:pw@proxy.example:8443/p?key=1#frag failed",
       "dial https://proxy.example:8443/p failed"},
      {"url \"http://a.example/?\" and 'http://b.example/x#y'",
       "url \"http://a.example/\" and 'http://b.example/x'"},
      {"Authorization: Bearer abc.def, next", "Authorization: [REDACTED], next"},
      {"proxy-authorization=Basic dTpw", "proxy-authorization=[REDACTED]"},
      {"api_key = 'se cret' token:\"t 1\" Set-Cookie: sid=42; path=/",
       "api_key=[REDACTED] token=[REDACTED] Set-Cookie=[REDACTED]; path=/"},
      {"x-api-key=k password-free csrf_token=keep",
       "x-api-key=[REDACTED] password-free csrf_token=keep"},
      // Secret names beyond tokens and keys, each at a word boundary.
      {"password=hunter2 passwd: p2 passphrase = 'a b' secret=s1 client_secret=s2",
       "password=[REDACTED] passwd=[REDACTED] passphrase=[REDACTED] secret=[REDACTED] "
       "client_secret=[REDACTED]"},
      {"private_key=k1 x_api_key=k2 auth_token=t1 session-token=t2 id_token=t3",
       "private_key=[REDACTED] x_api_key=[REDACTED] auth_token=[REDACTED] "
       "session-token=[REDACTED] id_token=[REDACTED]"},
      // User information in any scheme and letter case; unparsable addresses lexically.
      {"via socks5://u:p@127.0.0.1:1080 and HTTPS://U:P@Host.example/x?k=v",
       "via socks5://127.0.0.1:1080 and https://Host.example/x"},
      {"bad http://u:p@h:8o/x?q and ftp://user:pw@[::1/x", "bad http://h:8o/x?q and ftp://[::1/x"},
      {"Proxy-Authorization: Basic dTpw Authorization=bearer t.u.v",
       "Proxy-Authorization: [REDACTED] Authorization=[REDACTED]"},
      {"nothing to hide: port 10808", "nothing to hide: port 10808"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(RedactTest, TruncateCountsCharacters) {
  // Seven characters come in, but trimming precedes counting, so three remain and no ellipsis is
  // added.
  EXPECT_EQ(Truncate("  abc \n", 3), "abc");
  // The ellipsis comes on top of the limit.
  EXPECT_EQ(Truncate("abcd", 3), "abc\u2026");
  EXPECT_EQ(Truncate("\u4e2d\u6587\u5b57", 2), "\u4e2d\u6587\u2026")
      << "not cut inside a character";
  // A limit of zero gives no ellipsis either.
  EXPECT_EQ(Truncate("abc", 0), "");
}

}  // namespace
}  // namespace lumrik::base::redact

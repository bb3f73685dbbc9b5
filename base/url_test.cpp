#include "base/url.hpp"

#include <gtest/gtest.h>

namespace lumrik::base::url {
namespace {

struct ParseCase {
  std::string_view raw;
  std::string_view scheme, opaque, username, host, path, raw_query, fragment;
  std::optional<std::string_view> password = std::nullopt;
  bool has_user = false;
};

TEST(UrlTest, ParsesComponents) {
  const ParseCase cases[] = {
      {"http://www.google.com", "http", "", "", "www.google.com", "", "", ""},
      {"HTTPS://App.Lumrik.example:8443/", "https", "", "", "App.Lumrik.example:8443", "/", "", ""},
      {"http://www.google.com/file%20one%26two", "http", "", "", "www.google.com", "/file one&two",
       "", ""},
      {"http://www.google.com/#file%20one%26two", "http", "", "", "www.google.com", "/", "",
       "file one&two"},
      {"http://www.google.com/?foo=bar?", "http", "", "", "www.google.com", "/", "foo=bar?", ""},
      {"ftp://john%20doe@www.google.com/", "ftp", "", "john doe", "www.google.com", "/", "", "",
       std::nullopt, true},
      {"http://jane:p@ssword@google.com", "http", "", "jane", "google.com", "", "", "", "p@ssword",
       true},
      {"https://:@host", "https", "", "", "host", "", "", "", "", true},
      {"mailto:webmaster@golang.org", "mailto", "webmaster@golang.org", "", "", "", "", ""},
      {"//foo/bar?x", "", "", "", "foo", "/bar", "x", ""},
      {"///threeslashes", "", "", "", "", "///threeslashes", "", ""},
      {"/foo?query=http://bad", "", "", "", "", "/foo", "query=http://bad", ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", ""},
      {"a:b:c", "a", "b:c", "", "", "", "", ""},
      {"*", "", "", "", "", "*", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->opaque, c.opaque) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.raw;
    EXPECT_EQ(u->fragment, c.fragment) << c.raw;
    EXPECT_EQ(u->user.has_value(), c.has_user) << c.raw;
    if (u->user) {
      EXPECT_EQ(u->user->username, c.username) << c.raw;
      EXPECT_EQ(u->user->password, c.password) << c.raw;
    }
  }
  auto forced = Parse("http://host/?");
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->force_query);
  EXPECT_TRUE(forced->raw_query.empty());
  auto omitted = Parse("mailto:/webmaster@golang.org");
  ASSERT_TRUE(omitted);
  EXPECT_TRUE(omitted->omit_host);
  EXPECT_EQ(omitted->path, "/webmaster@golang.org");
}

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string_view raw, hostname, port;
  };
  const Case cases[] = {
      {"https://app.lumrik.example", "app.lumrik.example", ""},
      {"https://app.lumrik.example:443/x", "app.lumrik.example", "443"},
      {"https://app.lumrik.example:/x", "app.lumrik.example", ""},
      {"http://[::1]:80", "::1", "80"},
      {"http://[::1]", "::1", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
  }
}

TEST(UrlTest, RefusesMalformedAddresses) {
  struct Case {
    std::string_view raw, error;
  };
  const Case cases[] = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://x:namedport", R"(parse "http://x:namedport": invalid port ":namedport" after host)"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"http://us er@host", R"(parse "http://us er@host": net/url: invalid userinfo)"},
      {"http://host/\x7f",
       R"(parse "http://host/\x7f": net/url: invalid control character in URL)"},
      {"/%zz", R"(parse "/%zz": invalid URL escape "%zz")"},
      {"http://host/#%z", R"(parse "http://host/#%z": invalid URL escape "%z")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(UrlTest, StringRoundTrips) {
  for (std::string_view raw :
       {"http://www.google.com/file%20one%26two", "https://user:pass@host:8443/a/b?x=1&y=%202#frag",
        "mailto:webmaster@golang.org", "mailto:/webmaster@golang.org", "http://host/?", "//foo/bar",
        "http://[fe80::1]:80/", "http://host/a%2Fb"}) {
    auto u = Parse(raw);
    ASSERT_TRUE(u) << raw;
    EXPECT_EQ(u->String(), raw);
  }
  URL u;
  u.scheme = "https";
  u.host = "h";
  u.path = "a b/c?d";
  u.fragment = "x y";
  EXPECT_EQ(u.String(), "https://h/a%20b/c%3Fd#x%20y");
  URL rel;
  rel.path = "a:b";
  EXPECT_EQ(rel.String(), "./a:b") << "a relative path with a colon must not read as a scheme";
}

TEST(UrlTest, EscapingAndQueries) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c;d,e?f"), "a%20b%2Fc%3Bd%2Ce%3Ff");
  EXPECT_EQ(PathEscape("$&+=:@-_.~"), "$&+=:@-_.~");
  EXPECT_EQ(QueryUnescape("a+b%26%c3%a9").value(), "a b&é");
  EXPECT_EQ(PathUnescape("a+b%20").value(), "a+b ");
  ASSERT_FALSE(QueryUnescape("a%2"));
  EXPECT_EQ(QueryUnescape("a%2").error().Text(), R"(invalid URL escape "%2")");

  auto values = ParseQuery("x=1&y=a+b&x=3&z&&=v");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (Values{{"x", {"1", "3"}}, {"y", {"a b"}}, {"z", {""}}, {"", {"v"}}}));
  EXPECT_EQ(EncodeValues({{"b", {"2 3"}}, {"a", {"&", "x"}}}), "a=%26&a=x&b=2+3");
  auto semicolon = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semicolon);
  EXPECT_EQ(semicolon.error().Text(), "invalid semicolon separator in query");
}

}  // namespace
}  // namespace lumrik::base::url

/*
 * Pins how a raw address becomes the one handed to the browser, and which refusal comes back
 * instead. The table test calls NormalizeOpenPageURL alone, so a row shows one rule at a time. The
 * second test drives OpenPage with lambdas in place of a browser, and checks what reaches them and
 * which status each failure carries.
 */
#include "launcher/internal/frontendbridge/pages.hpp"

#include <gtest/gtest.h>

#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {
namespace {

const APIError* asAPIError(const base::Error& e) { return e.As<APIError>(); }

TEST(OpenPage, AddressRules) {
  const std::string invalid = "url must be a valid HTTP or HTTPS URL";
  struct Case {
    std::string in;
    std::string want;   // the address handed to the opener
    std::string error;  // or the refusal
  };
  // Outer blanks are trimmed before anything is judged, so " \t " counts as a missing address
  // while a tab inside one makes it invalid. The scheme is lowered but the host keeps its case. An
  // escape already present, such as %20, is not encoded a second time.
  const std::vector<Case> cases = {
      {"  HTTPS://Example.com/a  ", "https://Example.com/a", ""},
      {"http://example.com:8080/x?y=1#z", "http://example.com:8080/x?y=1#z", ""},
      {"", "", "url is required"},
      {" \t ", "", "url is required"},
      {"ftp://example.com/f", "", "url scheme must be http or https"},
      {"mailto:someone@example.com", "", invalid},
      {"https://exa\nmple.com/", "", invalid},
      {"https://example.com/\ra", "", invalid},
      {"https:///path", "", invalid},
      {"https://exa mple.com/", "", invalid},
      {"https://exa\u00a0mple.com/", "", invalid},
      {"https://example.com/a\tb", "", invalid},
      // What parsing lets through is encoded: blanks and quotes in path, query and fragment
      // can neither split the browser's command line nor end a quoted argument.
      {"https://example.com/a b", "https://example.com/a%20b", ""},
      {R"(https://example.com/?q="x" --flag&r='y')",
       "https://example.com/?q=%22x%22%20--flag&r=%27y%27", ""},
      {"https://example.com/?q=a`b|c^d{e}<f>\\g",
       "https://example.com/?q=a%60b%7Cc%5Ed%7Be%7D%3Cf%3E%5Cg", ""},
      {"https://example.com/#frag ment\"", "https://example.com/#frag%20ment%22", ""},
      {"https://example.com/?a=\u00a0b\u2028c\u3000d",
       "https://example.com/?a=%C2%A0b%E2%80%A8c%E3%80%80d", ""},
      {"https://example.com/?a=\u0085\u202e\u200b",
       "https://example.com/?a=%C2%85%E2%80%AE%E2%80%8B", ""},
      {"https://example.com/?a=\xff", "https://example.com/?a=%FF", ""},
      {"https://example.com/?city=\u6771\u4eac", "https://example.com/?city=\u6771\u4eac", ""},
      {"https://example.com/?done=%20", "https://example.com/?done=%20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeOpenPageURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Text(), c.error);
      ASSERT_TRUE(asAPIError(r.error()));
      EXPECT_EQ(asAPIError(r.error())->status, 400);
    }
  }
}

TEST(OpenPage, Opener) {
  std::vector<std::string> opened;
  PageOpener record = [&](std::string_view url) -> base::Result<> {
    opened.emplace_back(url);
    return base::Ok();
  };
  auto ok = OpenPage(record, {"https://example.com/a b"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->OK);
  // Comparing the whole list proves two things at once: one call, and the encoded form rather than
  // the text of the request.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a%20b"});

  auto refused = OpenPage(record, {"ftp://example.com"});
  ASSERT_FALSE(refused);
  // Still the one entry of the first call: a refused address never reaches the opener.
  EXPECT_EQ(opened.size(), 1u);

  // The address is valid here, so the 503 can come only from the empty opener.
  auto none = OpenPage(nullptr, {"https://example.com"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "page opener is unavailable");
  EXPECT_EQ(asAPIError(none.error())->status, 503);

  auto failing =
      OpenPage([](std::string_view) { return base::Result<>(base::Failf("xdg-open: exit 4")); },
               {"https://example.com"});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "could not open page");
  EXPECT_EQ(asAPIError(failing.error())->status, 500);
  // The caller is told a fixed text, while the opener's own words stay available as the cause.
  ASSERT_TRUE(failing.error().Cause());
  EXPECT_EQ(failing.error().Cause()->Text(), "xdg-open: exit 4");
}

}  // namespace
}  // namespace lumrik::frontendbridge

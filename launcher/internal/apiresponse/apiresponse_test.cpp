/*
 * Checks the envelope that Error writes to a recording response, and the form of new request IDs.
 * A table covers the defaults for code, message and ID. Its expected bodies come from the same
 * encoder as the real ones, so a separate test compares the escaping with literal text.
 */
#include "launcher/internal/apiresponse/apiresponse.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/http_recorder_test.hpp"

namespace lumrik::apiresponse {
namespace {

using base::testsupport::ResponseRecorder;

// Used with regex_match, which must match the whole string, so a longer ID fails too.
const std::regex kFreshID("[0-9a-f]{32}");

TEST(ApiResponseTest, ErrorWritesOneEnvelopeWithStatus200) {
  struct Case {
    int status, code;
    std::string message, given, preset;  // preset: X-Request-ID already on the response
    int want_code;
    std::string want_message, want_id;  // empty want_id: a fresh one
  };
  // The 418 row has a blank message, which is trimmed to nothing and replaced by the reason
  // phrase. The 200 row has no such phrase to use and gets the general text.
  const Case cases[] = {
      {404, 0, "", "", "", 10004, "Not Found", ""},
      {200, 0, "", "", "", 10000, "request failed", ""},
      {418, 0, " ", "", "", 10000, "I'm a teapot", ""},
      {413, 0, "too big", "", "", 10001, "too big", ""},
      {503, 0, "down", "", "", 140002, "down", ""},
      {426, 0, "  update  ", "", "", 140001, "update", ""},
      {400, 140105, "bad <cookie> & co", "r1", "", 140105, "bad <cookie> & co", "r1"},
      {409, 0, "busy", "", "from-cloud", 10005, "busy", "from-cloud"},
      {409, 0, "busy", "   ", "", 10005, "busy", ""},
      // A peer's ID becomes a header only when it is printable ASCII.
      {502, 0, "x", "abc\r\nSet-Cookie: a=b", "", 140002, "x", ""},
      {502, 0, "x", "caf\u00e9", "", 140002, "x", ""},
      {502, 0, "x", "", "bad\nid", 140002, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.given);
    ResponseRecorder w;
    // Set only when given, so that the other rows run with no ID on the response at all.
    if (!c.preset.empty()) w.SetHeader("X-Request-ID", c.preset);
    // The response starts with the failing status, which shows that Error itself replaces it with
    // 200.
    w.SetStatus(c.status);
    Error(w, c.status, c.code, c.message, c.given);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Header("Cache-Control"), "no-store");
    const std::string id = w.Header("X-Request-ID");
    // A rejected ID must not appear in any form: the header has to be 32 fresh digits, and the
    // body below must carry the same ID.
    if (c.want_id.empty())
      EXPECT_TRUE(std::regex_match(id, kFreshID)) << id;
    else
      EXPECT_EQ(id, c.want_id);
    auto body = base::json::Parse(w.body);
    ASSERT_TRUE(body) << w.body;
    EXPECT_EQ(w.body, base::json::EncodeRecord(FailedBody{c.want_code, c.want_message, id}) + "\n");
  }
}

TEST(ApiResponseTest, EnvelopeEscapesMarkupInStrings) {
  ResponseRecorder w;
  // Code 0 with status 400 becomes 10001, and the given "id" is kept as it is.
  Error(w, 400, 0, "<a>&", "id");
  EXPECT_EQ(w.body,
            "{\"code\":10001,\"message\":\"\\u003ca\\u003e\\u0026\",\"request_id\":\"id\"}\n");
}

TEST(ApiResponseTest, RequestIDsAreFreshHex) {
  const std::string a = NewRequestID(), b = NewRequestID();
  EXPECT_TRUE(std::regex_match(a, kFreshID)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lumrik::apiresponse

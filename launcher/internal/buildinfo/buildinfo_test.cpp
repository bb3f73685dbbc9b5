/*
 * Checks that a release channel name maps to one fixed identity, and that the build values become
 * metadata JSON or an error naming the unknown channel.
 */
#include "launcher/internal/buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

namespace lumrik::buildinfo {
namespace {

TEST(BuildinfoTest, ChannelIdentities) {
  EXPECT_EQ(ForChannel("stable").value(),
            (Identity{"stable", "Lumrik", "prod", "Lumrik", "127.0.0.1:18765"}));
  EXPECT_EQ(ForChannel("test").value(),
            (Identity{"test", "Lumrik-Test", "test", "Lumrik Test", "127.0.0.1:18766"}));
  // Near misses have to fail too: other letter case, a leading space, and "prod", which appears
  // inside an identity but is not a channel name.
  for (std::string_view bad : {"", "Stable", "TEST", " test", "prod"}) {
    auto id = ForChannel(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().Text(), "unknown release channel \"" + std::string(bad) + "\"");
  }
}

TEST(BuildinfoTest, MetadataMembersAndDirtyFlag) {
  BuildValues values{"test", "0.1.11", "0123456789abcdef0123456789abcdef01234567", "false",
                     "2026-01-02T03:04:05.5Z"};
  auto meta = Metadata(values);
  ASSERT_TRUE(meta) << meta.error().Text();
  // Comparing the dumped text fixes the member order and spacing as well as the values.
  EXPECT_EQ(
      meta->dump(),
      R"({"build_time":"2026-01-02T03:04:05.5Z","channel":"test","commit":"0123456789abcdef0123456789abcdef01234567","dirty":false,"product_id":"Lumrik-Test","version":"0.1.11"})");
  // The text "false" above gave a clean build; these neighbours, even "False" and the empty text,
  // must count as dirty.
  for (std::string_view dirty : {"", "true", "False", "1"}) {
    values.dirty = dirty;
    EXPECT_EQ(Metadata(values).value()["dirty"], true) << "dirty=" << dirty;
  }
  values.channel = "beta";
  ASSERT_FALSE(Metadata(values));
  EXPECT_EQ(Metadata(values).error().Text(), R"(unknown release channel "beta")");
}

TEST(BuildinfoTest, TheBuildsOwnValuesFormAnIdentity) {
  EXPECT_TRUE(ForChannel(Channel)) << "the build's channel must be a known one";
  EXPECT_EQ(ProductionAddress("app.lumrik.example"), "https://app.lumrik.example");
}

}  // namespace
}  // namespace lumrik::buildinfo

/*
 * Feeds PrepareArgsWith a table of canned token answers, then runs PrepareArgs on the token of the
 * test process itself. Each row sets four queries and either the expected arguments or the exact
 * error text.
 */
#include "internal/browserprivilege/browserprivilege.hpp"

#include <gtest/gtest.h>

namespace lumrik::browserprivilege {
namespace {

template <class T>
std::function<base::Result<T>()> Gives(T v) {
  // v is captured by value, so the query can outlive this call and be run repeatedly.
  return [v]() -> base::Result<T> { return v; };
}
template <class T>
std::function<base::Result<T>()> Fails(const char* text) {
  // Only the pointer is kept, so text must outlive the query; the string literals passed below do.
  return [text]() -> base::Result<T> { return base::Failf("{}", text); };
}

TEST(PrepareArgs, TokenCases) {
  const std::vector<std::string> args = {"--app=x", "--ep=pipe"};
  auto with_switch = args;
  with_switch.push_back("--do-not-de-elevate");
  struct Case {
    const char* what;
    TokenQueries token;
    std::vector<std::string> expected;
    std::string error;
  };
  // A query set to fail with "unused" must not be reached: if it ran, its error would come back
  // and fail a row that expects success.
  const Case cases[] = {
      {"standard user",
       {Gives(ElevationType::kDefault), Fails<bool>("unused"), Fails<bool>("unused"),
        Fails<bool>("unused")},
       args,
       ""},
      {"elevated administrator",
       {Gives(ElevationType::kFull), Gives(true), Fails<bool>("unused"), Fails<bool>("unused")},
       args,
       ""},
      {"filtered administrator",
       {Gives(ElevationType::kFull), Gives(false), Gives(false), Gives(true)},
       with_switch,
       ""},
      {"administrators still enabled",
       {Gives(ElevationType::kFull), Gives(false), Gives(true), Gives(true)},
       {},
       "Chromium token still enables administrator access"},
      {"not medium integrity",
       {Gives(ElevationType::kFull), Gives(false), Gives(false), Gives(false)},
       {},
       "filtered Chromium token must have medium integrity"},
      {"integrity unreadable",
       {Gives(ElevationType::kFull), Gives(false), Gives(false),
        Fails<bool>("cannot inspect filtered Chromium integrity: Access is denied.")},
       {},
       "cannot inspect filtered Chromium integrity: Access is denied."},
      {"type query fails",
       {Fails<ElevationType>("Access is denied."), Gives(false), Gives(false), Gives(true)},
       {},
       "inspect Chromium token type: Access is denied."},
      {"elevation query fails",
       {Gives(ElevationType::kFull), Fails<bool>("Access is denied."), Gives(false), Gives(true)},
       {},
       "inspect Chromium token elevation: Access is denied."},
  };
  for (const auto& c : cases) {
    auto r = PrepareArgsWith(args, c.token);
    // An empty error means the row expects success. r is asserted before use, because *r and
    // r.error() are each valid on one side only.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(*r, c.expected) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
  }
}

// On POSIX the type query answers kDefault, so the list comes back as given, the empty second
// argument included.
TEST(PrepareArgs, ThisProcessIsNeverElevatedOnPosix) {
  const std::vector<std::string> args = {"--a", ""};
  auto r = PrepareArgs(args);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, args);
}

}  // namespace
}  // namespace lumrik::browserprivilege

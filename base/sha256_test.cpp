/*
 * Checks the hash against known digests, and that feeding a text in pieces gives the same digest
 * as hashing it whole.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace lumrik::base {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(Sha256Hex(text), want);
  Sha256 pieces;
  // The 56 characters make eight pieces of seven.
  for (std::size_t i = 0; i < text.size(); i += 7)
    pieces.Update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(pieces.HexDigest(), want);
}

}  // namespace
}  // namespace lumrik::base

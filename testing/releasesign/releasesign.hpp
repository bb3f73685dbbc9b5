// Ed25519 signing as the release tooling does it, for tests and release work: key pairs,
// signatures over the signing message, and signed protocol 2 envelopes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::testing::releasesign {

struct KeyPair {
  std::string private_key;  // 32-byte seed
  std::string public_key;   // 32 bytes
};

base::Result<KeyPair> Generate();
// The public half of a 32-byte seed.
base::Result<std::string> PublicKey(std::string_view private_key);
// Plain Ed25519 (RFC 8032) over message: 64 bytes.
base::Result<std::string> Sign(std::string_view private_key, std::string_view message);
// The envelope JSON: schema 1, key "primary", the payload and the signature over the
// signing message of the payload.
base::Result<std::string> SignEnvelope(std::string_view private_key, std::string_view payload);

// A release description of the stable "Lumrik" product on environment "prod", channel
// "stable", with the fixed schema, key and platform members filled; callers set the
// version, revision, time and what it binds.
updatewire::Payload StablePayload();

}  // namespace lumrik::testing::releasesign

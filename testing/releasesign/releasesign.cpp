/*
 * Makes Ed25519 keys and signatures through OpenSSL's EVP calls and wraps signed payloads in
 * envelope JSON. Generate derives the public half from the new seed through PublicKey; PublicKey
 * and Sign both load the seed through privateKey, so a seed of the wrong length fails in one
 * place. SignEnvelope builds on Sign. Nothing is kept between calls, so they need no set order,
 * and failures come back as a base::Result.
 */
#include "testing/releasesign/releasesign.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "internal/updatewire/updatewire.hpp"

namespace lumrik::testing::releasesign {

namespace {
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The length is tested before OpenSSL reads the seed. The returned Key owns the EVP_PKEY and frees
// it.
base::Result<Key> privateKey(std::string_view seed) {
  if (seed.size() != 32) return base::Failf("Ed25519 private key must be 32 bytes");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()),
                                       seed.size()),
          EVP_PKEY_free);
  if (!key) return base::Failf("load Ed25519 private key");
  return key;
}
}  // namespace

base::Result<KeyPair> Generate() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  // Stays null unless key generation succeeds; from then on the Key below owns it.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return base::Failf("generate Ed25519 key");
  Key key(raw, EVP_PKEY_free);
  KeyPair pair;
  std::size_t n = 32;
  pair.private_key.resize(n);
  // n goes in as the buffer's capacity and comes back as the length written.
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), &n) != 1)
    return base::Failf("read Ed25519 private key");
  pair.public_key = LUMRIK_TRY(PublicKey(pair.private_key));
  return pair;
}

base::Result<std::string> PublicKey(std::string_view private_key) {
  Key key = LUMRIK_TRY(privateKey(private_key));
  std::string out(32, '\0');
  std::size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1)
    return base::Failf("read Ed25519 public key");
  return out;
}

base::Result<std::string> Sign(std::string_view private_key, std::string_view message) {
  Key key = LUMRIK_TRY(privateKey(private_key));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  // No digest is named because Ed25519 hashes inside the algorithm, which is also why the message
  // is signed in one call and not fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return base::Failf("Ed25519 signing failed");
  return sig;
}

base::Result<std::string> SignEnvelope(std::string_view private_key, std::string_view payload) {
  // The signature covers the signing message built from the raw payload, not its Base64 text, so
  // the bytes encoded below must be the same ones.
  const std::string sig = LUMRIK_TRY(Sign(private_key, updatewire::SigningMessage(payload)));
  updatewire::Envelope env{1, std::string(updatewire::SigningKeyID), base::base64::Encode(payload),
                           base::base64::Encode(sig)};
  return base::json::EncodeRecord(env);
}

updatewire::Payload StablePayload() {
  updatewire::Payload p;
  p.Schema = 2;
  p.KeyID = std::string(updatewire::SigningKeyID);
  p.ProductID = "Lumrik";
  p.BuildType = "stable";
  p.Environment = "prod";
  p.Channel = "stable";
  p.Platform = "windows";
  p.Architecture = "amd64";
  return p;
}

}  // namespace lumrik::testing::releasesign

/*
 * Computes SHA-256 through an OpenSSL digest context that each Sha256 owns from construction to
 * destruction. Update feeds it bytes, and HexDigest finishes it and spells out the sum.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

namespace lumrik::base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr can delete Impl only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, sum, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xe3 gives 'e', then '3'.
    out.push_back(kDigits[sum[i] >> 4]);
    out.push_back(kDigits[sum[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace lumrik::base

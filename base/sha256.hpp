// SHA-256 over data that arrives in pieces (downloads, files read in chunks).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lumrik::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; ends the hash (no Update afterwards).
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace lumrik::base

// releasesign: the release tooling's signing steps from the command line.
//   releasesign keygen PRIVATE_FILE          writes a 32-byte seed, prints the public key (Base64)
//   releasesign public PRIVATE_FILE          prints the public key (Base64)
//   releasesign envelope PRIVATE_FILE PAYLOAD_FILE   prints the signed protocol 2 envelope
//   releasesign detached PRIVATE_FILE FILE   prints the Base64 signature over the file's bytes
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "testing/releasesign/releasesign.hpp"

namespace rs = lumrik::testing::releasesign;

namespace {
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
int fail(const std::string& text) {
  std::cerr << "releasesign: " << text << "\n";
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) {
    auto pair = rs::Generate();
    if (!pair) return fail(pair.error().Text());
    std::ofstream(argv[2], std::ios::binary) << pair->private_key;
    std::cout << lumrik::base::base64::Encode(pair->public_key) << "\n";
    return 0;
  }
  if (cmd == "public" && argc == 3) {
    auto pub = rs::PublicKey(readFile(argv[2]));
    if (!pub) return fail(pub.error().Text());
    std::cout << lumrik::base::base64::Encode(*pub) << "\n";
    return 0;
  }
  if (cmd == "envelope" && argc == 4) {
    auto env = rs::SignEnvelope(readFile(argv[2]), readFile(argv[3]));
    if (!env) return fail(env.error().Text());
    std::cout << *env;
    return 0;
  }
  if (cmd == "detached" && argc == 4) {
    auto sig = rs::Sign(readFile(argv[2]), readFile(argv[3]));
    if (!sig) return fail(sig.error().Text());
    std::cout << lumrik::base::base64::Encode(*sig) << "\n";
    return 0;
  }
  return fail("usage: releasesign keygen|public KEY | envelope|detached KEY FILE");
}

// The POSIX stand-in for per-user data protection: AES-256-GCM under a random key that
// only the user can read, kept in the per-user root.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/file.hpp"
#include "launcher/internal/credential/protection.hpp"

namespace lumrik::credential {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// A blob is nonce, ciphertext and tag in that order, so it is 12 + 16 = 28 bytes longer than its
// data: 100 bytes become 128. Twelve bytes is the nonce length EVP assumes for GCM, which is why
// no call sets it.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char kKeyFileName[] = "data-protection.key";

// Reads errno when called, so nothing that may change errno can stand between the failed call and
// this one.
Error Errno(std::string_view op, const std::string& path) {
  return base::file::FileOpError(op, path, std::error_code(errno, std::system_category()));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads the key when the file is the user's own, private, plain file of the right size;
// a key that others could read protects nothing, so it is refused rather than used.
Result<std::string> ReadKey(const std::string& path) {
  // With O_NOFOLLOW a symbolic link in the key's place fails to open, and O_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  // One byte more than a key, so that a longer file shows: 33 bytes on disk give n = 33 and are
  // refused below, where a 32-byte buffer would take their first 32 as the key.
  std::string key(kKeySize + 1, '\0');
  struct stat st {};
  ssize_t n = -1;
  // Checks the open descriptor, not the path, so the file examined is the file read. When fstat
  // fails, n stays -1 and the failure is reported as a read error.
  if (::fstat(fd, &st) == 0) n = ::read(fd, key.data(), key.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0)
    return Fail(
        base::file::FileOpError("read", path, std::error_code(err, std::system_category())));
  // The mask 077 covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
  // and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fail(base::Errorf("data protection key {} is not private to the user", path));
  if (static_cast<std::size_t>(n) != kKeySize)
    return Fail(base::Errorf("data protection key {} has the wrong size", path));
  key.resize(kKeySize);
  return key;
}

// Publishes a fresh key with link(2), which never replaces: when another process got
// there first, its key wins and is read back.
Result<std::string> CreateKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return Fail(Error("generate data protection key: random source failed"));
  auto temp = base::file::TempFile::CreateBeside(path);
  if (!temp) return Fail(temp.error());
  // Written, synced and closed before the link, so the key's name never refers to a half-written
  // key.
  if (auto r = temp->Write(key); !r) return Fail(r.error());
  if (auto r = temp->Sync(); !r) return Fail(r.error());
  if (auto r = temp->Close(); !r) return Fail(r.error());
  if (::link(temp->Path().c_str(), path.c_str()) != 0 && errno != EEXIST)
    return Fail(Errno("link", path));
  // Reads the file instead of returning the local key: after EEXIST the two differ, and data
  // protected under the local one could not be read back later.
  return ReadKey(path);
}

// The key is loaded on first use and then kept in memory. Both operations are const and may run on
// several threads at once, because each has its own cipher context and mu_ guards the cached key.
class KeyFileProtection final : public UserDataProtection {
 public:
  explicit KeyFileProtection(std::string root)
      : key_path_((std::filesystem::path(root) / kKeyFileName).string()) {}

  Result<std::string> Protect(std::string_view data, std::string_view entropy) const override {
    auto key = Key(true);
    if (!key) return Fail(base::Wrap(key.error(), "protect data"));
    std::string blob(kNonceSize + data.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    // A new nonce for each call, since GCM loses its protection when one repeats under the same
    // key. Equal data therefore gives different blobs.
    if (RAND_bytes(out, kNonceSize) != 1) return Fail(Error("protect data: random source failed"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order is fixed: key and nonce, then entropy, then data, then the tag. The null output
    // marks entropy as associated data, which the tag covers but the blob does not contain. GCM
    // does not pad, so the ciphertext is as long as the data.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(*key), out) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(entropy), Size(entropy)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, Bytes(data), Size(data)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                  out + kNonceSize + data.size()) == 1;
    if (!ok) return Fail(Error("protect data: encryption failed"));
    return blob;
  }

  Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) const override {
    // Keeps the subtraction below from wrapping around; a blob of exactly 28 bytes passes and
    // holds empty data.
    if (blob.size() < kNonceSize + kTagSize) return Fail(Error("unprotect data: blob too short"));
    auto key = Key(false);
    if (!key) return Fail(base::Wrap(key.error(), "unprotect data"));
    const auto* in = Bytes(blob);
    const std::size_t size = blob.size() - kNonceSize - kTagSize;
    std::string data(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(data.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The tag is compared in EVP_DecryptFinal_ex, so it has to be set before. Until that succeeds
    // the decrypted bytes are unverified, and they are not returned. Another key, other entropy or
    // a changed byte all end in the same error.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(*key), in) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(entropy), Size(entropy)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                            const_cast<unsigned char*>(in + kNonceSize + size)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) return Fail(Error("unprotect data: the data was not protected for this user"));
    return data;
  }

 private:
  static const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  static int Size(std::string_view s) { return static_cast<int>(s.size()); }

  // Loaded once found; only Protect creates a missing key, so reading never leaves one behind.
  Result<std::string> Key(bool create) const {
    // Held through reading and creating the file, so concurrent first calls load the key once.
    std::lock_guard lock(mu_);
    if (!key_.empty()) return key_;
    auto key = ReadKey(key_path_);
    if (!key && create) {
      // Only a missing file leads to a new key; one with the wrong owner, mode or size stays an
      // error.
      const auto* sys = key.error().As<base::file::SystemError>();
      if (sys && sys->code == std::errc::no_such_file_or_directory) key = CreateKey(key_path_);
    }
    // A failure is not cached, so the next call tries the file again.
    if (!key) return key;
    key_ = *key;
    return key_;
  }

  const std::string key_path_;
  mutable std::mutex mu_;
  // Empty until loaded; ReadKey returns exactly 32 bytes, so a loaded key is never empty.
  mutable std::string key_;
};

}  // namespace

std::shared_ptr<const UserDataProtection> NewUserDataProtection(std::string per_user_root) {
  return std::make_shared<const KeyFileProtection>(std::move(per_user_root));
}

}  // namespace lumrik::credential

/*
 * Opens, names, guards and reads files through owned descriptors, leaving the system calls that
 * differ by platform to functions declared in the header. A guarded open first walks the path from
 * the root looking for links, then opens it without following one, and finally compares where the
 * descriptor really leads with the path asked for. Temporary names are made and recognised by a
 * matching pair of functions, so a change to one shape must be made in both. A File holds its
 * descriptor alone, with -1 meaning that nothing is left to close.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "base/winpath.hpp"

namespace lumrik::base::file {

const base::Error ErrReparsePoint =
    base::Error::Named("cache synchronization path contains a reparse point");

bool IsNotFound(const base::Error& err) {
  // An error that carries no SystemError detail gives false, whatever its text says.
  const SystemError* sys = err.As<SystemError>();
  return sys && sys->NotFound();
}

namespace {

// The op and path go both into the text and into the detail. RenamePath passes its two names as
// one path, so its error reads "rename a b: ...".
base::Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", op, path, ec.message()))
      .WithDetail(SystemError{ec, std::string(op), path});
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Without this both objects would close the same descriptor, and the second close could hit an
  // unrelated file that had been given the number since.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // On self-assignment the close below would destroy the very descriptor being kept.
  if (this != &other) {
    if (fd_ >= 0) (void)CloseDescriptor(fd_, path_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) (void)CloseDescriptor(fd_, path_);
}

base::Result<> File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the close is tried, so a failed close is not repeated by the
  // destructor, and a second Close returns success.
  return CloseDescriptor(std::exchange(fd_, -1), path_);
}

std::string TemporaryFileName(std::string_view prefix, std::string_view suffix) {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) {
    // The name only has to be unlikely to exist; exclusive creation catches a clash.
    auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The 64-bit count fills all 8 bytes, so the fallback name has 16 digits too and
    // IsTemporaryName accepts it.
    std::memcpy(bytes.data(), &t, sizeof t);
  }
  std::string out(prefix);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out.append(suffix);
}

base::Result<std::optional<std::string>> ReadOptionalFile(const std::filesystem::path& path) {
  // errno values, so the generic category on both platforms.
  auto failure = [&path](std::string_view op, int err) {
    return base::Fail(
        FileOpError(op, path.string(), std::error_code(err, std::generic_category())));
  };
#ifdef _WIN32
  const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) {
    // Only a missing entry is the empty optional; a path that runs through a plain file fails with
    // ENOTDIR and is reported as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return failure("open", errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failure("read", err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

bool IsTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t randomDigits = 16;
  // The exact length comes first: it keeps prefix and suffix from overlapping and the substr below
  // in range. With prefix "a-" and suffix ".tmp" only names of 2 + 16 + 4 = 22 characters go on.
  if (name.size() != prefix.size() + randomDigits + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  const std::string_view random = name.substr(prefix.size(), randomDigits);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Result<> RenamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(base::PathFromUTF8(from), base::PathFromUTF8(to), ec);
  if (ec) return base::Fail(fsError("rename", from + " " + to, ec));
  return {};
}

namespace {

bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

base::Result<> RejectPathReparsePoints(std::string_view path) {
  if (isBlank(path)) return base::Fail(base::Error("cache synchronization path is empty"));
  auto absolute = AbsolutePath(path);
  if (!absolute)
    return base::Fail(base::Wrap(absolute.error(), "resolve cache synchronization path"));

  std::vector<std::string> chain;
  // Collects the path and its ancestors, deepest first: "/a/b", "/a", "/". The root is its own
  // parent, which ends the loop after it has been added.
  for (std::filesystem::path p(base::PathFromUTF8(*absolute));; p = p.parent_path()) {
    chain.push_back(p.string());
    if (p.parent_path() == p) break;
  }
  // Walked backwards, so the root is inspected first and each ancestor is known not to be a link
  // before anything below it is looked at.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& component = *it;
    auto info = InspectEntry(component);
    if (!info)
      return base::Fail(
          base::WrapF(info.error(), "inspect cache synchronization path {}", component));
    // A component that does not exist is no reason to refuse, so the guard also accepts paths that
    // are yet to be created.
    if (!*info) continue;
    auto reparse = PathEntryIsReparsePoint(component, **info);
    if (!reparse.has_value())
      return base::Fail(base::WrapF(reparse.error(),
                                    "inspect cache synchronization path attributes {}", component));
    if (*reparse)
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrReparsePoint.Text(), component), ErrReparsePoint));
    // Only the ancestors must be directories; the last component may be of any kind except a link.
    if (it + 1 != chain.rend() && (*info)->kind != EntryKind::Directory)
      return base::Fail(
          base::Errorf("cache synchronization path ancestor is not a directory: {}", component));
  }
  return {};
}

base::Result<OpenedFile> OpenGuardedFile(std::string_view path, std::int64_t maximumSize) {
  LUMRIK_TRY(RejectPathReparsePoints(path));
  auto opened = LUMRIK_TRY(OpenNoFollow(std::string(path)));
  // Taken from the descriptor, so kind and size describe the file that was opened even if its name
  // has since moved to another.
  auto info = LUMRIK_TRY(opened.Info());
  if (info.kind == EntryKind::Directory || info.kind == EntryKind::Link)
    return base::Fail(base::Error("state path is not a regular file"));
  auto final = LUMRIK_TRY(FinalHandlePath(opened));
  auto canonicalFinal = LUMRIK_TRY(CanonicalPath(final));
  auto asked = LUMRIK_TRY(AbsolutePath(path));
  auto canonicalAsked = LUMRIK_TRY(CanonicalPath(asked));
  // The no-follow open covers only the last component. An ancestor replaced by a link after the
  // guard ran shows up here, as a final path that differs from the one asked for.
  if (!SamePathText(canonicalFinal, canonicalAsked))
    return base::Fail(base::Error::WithCause(
        ErrReparsePoint.Text() + ": state file resolved outside its expected path",
        ErrReparsePoint));
  // An empty file is refused; one of exactly maximumSize bytes is accepted.
  if (!info.Regular() || info.size <= 0 || info.size > maximumSize)
    return base::Fail(base::Error("state file is not a supported regular file"));
  return OpenedFile{std::move(opened), info};
}

std::string NormalizeFinalWindowsPath(std::string_view path) {
  constexpr std::string_view unc = "\\\\?\\UNC\\", extended = "\\\\?\\";
  auto startsFolded = [&](std::string_view prefix) {
    return path.size() >= prefix.size() &&
           base::text::EqualFoldASCII(path.substr(0, prefix.size()), prefix);
  };
  // Must be tested before the shorter prefix, which it also starts with. "\\?\UNC\srv\share\x"
  // becomes "\\srv\share\x"; the other branch would leave "UNC\srv\share\x".
  if (startsFolded(unc)) return base::winpath::Clean("\\\\" + std::string(path.substr(unc.size())));
  if (startsFolded(extended)) return base::winpath::Clean(path.substr(extended.size()));
  return base::winpath::Clean(path);
}

}  // namespace lumrik::base::file

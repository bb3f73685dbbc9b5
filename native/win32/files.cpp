// Hashing, inventories, copy, move and removal.
// clang-format off: windows.h comes first, the other system headers rely on its types.
#include <windows.h>
// clang-format on

#include <bcrypt.h>
#include <cJSON.h>

#include "native/win32/plugin.hpp"

namespace lumrik::native {

namespace {

// Both a single file and the sum of a whole inventory are held to this bound. The tests use
// "greater than", so exactly 2147483648 bytes still pass and one byte more fails.
constexpr std::int64_t kHashLimit = 2147483648LL;
constexpr std::size_t kHashPiece = 65536;
// Only files count towards this number, because directories add no entry of their own.
constexpr std::size_t kMaxInventoryEntries = 20000;
constexpr unsigned kMaxInventoryDepth = 32;

struct Digest {
  std::string sha256;
  std::int64_t size = 0;
};

// Owns one hash computation. A failure while setting up leaves hash_ null, so Ready must be tested
// before Add or Finish. Finish ends the computation, and each further digest needs a new object.
class Sha256 {
 public:
  // Passing no buffer for the hash object makes BCrypt allocate and free that memory itself.
  Sha256() {
    if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
      algorithm_ = nullptr;
    if (algorithm_ != nullptr &&
        BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0)
      hash_ = nullptr;
  }
  ~Sha256() {
    // The hash was created from the provider, so it is destroyed before the provider is closed.
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  bool Ready() const { return hash_ != nullptr; }
  bool Add(const void* data, std::size_t n) {
    // The const_cast is there because BCryptHashData takes a non-const pointer, although it only
    // reads the input. The length travels as a 32-bit ULONG, so n must fit in one.
    return BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)),
                          static_cast<ULONG>(n), 0) == 0;
  }
  std::optional<std::string> Finish() {
    unsigned char out[32];
    if (BCryptFinishHash(hash_, out, sizeof(out), 0) != 0) return std::nullopt;
    return HexLower(out, sizeof(out));
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Reads from the handle's current position to the end of the file. The size is the sum of the
// bytes that were hashed, not a value from the file's metadata, so digest and size describe the
// same data. Failures give nullopt without a message; the caller reports them.
std::optional<Digest> HashOpenFile(HANDLE file) {
  Sha256 sha;
  if (!sha.Ready()) return std::nullopt;
  std::vector<unsigned char> piece(kHashPiece);
  Digest digest;
  while (true) {
    DWORD read = 0;
    if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr))
      return std::nullopt;
    // A successful read of zero bytes is the end of the file. An empty file arrives here on the
    // first pass and gets size 0 and the digest of no input.
    if (read == 0) break;
    digest.size += read;
    // The size is raised before the test, so reading stops at the piece that crosses the limit.
    // With full pieces of 65536 bytes, 32768 of them reach exactly 2147483648 and pass; the next
    // non-empty piece fails.
    if (digest.size > kHashLimit || !sha.Add(piece.data(), read)) return std::nullopt;
  }
  auto hex = sha.Finish();
  if (!hex) return std::nullopt;
  digest.sha256 = std::move(*hex);
  return digest;
}

std::optional<Digest> HashPlainFile(Call& call, const WString& path) {
  // Sharing only reads keeps others from opening the file for writing or deletion while it is
  // hashed. The reparse flag opens a link itself instead of its target, so that the attribute test
  // below can see and refuse it.
  Handle file(CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    call.FailWindows(u"Open file failed", GetLastError());
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The attributes come from the open handle, not from the path, so the file tested is the file
  // hashed.
  if (!GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    call.Fail(u"Expected plain file");
    return std::nullopt;
  }
  auto digest = HashOpenFile(file.Get());
  if (!digest) call.Fail(u"SHA-256 failed or file exceeds 2 GiB");
  return digest;
}

// Hash and Verify: the directories on the way stay pinned while the file is read.
std::optional<Digest> HashFileByPath(Call& call, const WString& path) {
  const PinScope pins;
  const auto full = PinFileDirectories(call, path);
  if (!full) return std::nullopt;
  return HashPlainFile(call, *full);
}

// Without this test a walk would enter the same directory again through "." or climb out through
// "..". A name such as ".git" is not matched, since its second character is neither the end nor a
// dot.
bool IsDotEntry(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Search handles must be closed with FindClose, not CloseHandle, which is why they have an owner
// of their own. Copying is disabled so that each handle is closed once.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// Shared by reference through the whole recursion, so the limits apply to the tree and not to each
// directory. The struct does not free entries; the command that created the array hands it on.
struct Inventory {
  cJSON* entries;
  std::int64_t total = 0;
};

// Walks depth first and appends one object per file, with its path relative to root. An empty
// directory therefore leaves no trace in the result. A false return stops the whole walk, but
// entries already appended stay in the array.
bool InventoryDirectory(Call& call, const WString& root, const WString& relative,
                        Inventory& inventory, unsigned depth) {
  // The root has depth 0, so depth 32 is still listed and depth 33 fails. Exactly 20000 entries
  // pass here, because a directory may follow the last permitted file.
  if (depth > kMaxInventoryDepth ||
      static_cast<std::size_t>(cJSON_GetArraySize(inventory.entries)) > kMaxInventoryEntries) {
    call.Fail(u"Tree exceeds limits");
    return false;
  }
  const WString directory = relative.empty() ? root : root + u"\\" + relative;
  if (directory.size() >= 1024) {
    call.Fail(u"File tree path too long");
    return false;
  }
  if (!CheckLocalPath(call, directory, false)) return false;
  // The handle lives until this call returns. While a subdirectory is walked, the directories from
  // the root down to it are thus all held.
  Handle pin(PinDirectoryHandle(call, directory));
  if (!pin.Valid()) return false;
  // Entries on the heap: the walk goes as deep as the limits allow.
  auto data = std::make_unique<WIN32_FIND_DATAW>();
  FindHandle find(FindFirstFileW(W(directory + u"\\*"), data.get()));
  if (!find.Valid()) {
    // A directory that cannot be listed is not an empty one.
    call.FailWindows(u"List file tree failed", GetLastError());
    return false;
  }
  do {
    if (IsDotEntry(data->cFileName)) continue;
    // Tested before the directory attribute, because a link to a directory carries both. Following
    // it could leave the tree or run in a circle.
    if ((data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      call.Fail(u"Reparse point in file tree");
      return false;
    }
    const WString name = FromW(data->cFileName);
    // The 3 covers two separators and one character more. With a root of 500 and a relative part
    // of 400, a name of 96 gives 999 and passes, while 97 gives 1000 and fails. Directories are
    // held to this as well as files.
    if (root.size() + relative.size() + name.size() + 3 > 999) {
      call.Fail(u"File tree path too long");
      return false;
    }
    const WString entry = relative.empty() ? name : relative + u"\\" + name;
    if ((data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!InventoryDirectory(call, root, entry, inventory, depth + 1)) return false;
      continue;
    }
    // A name that Windows rewrites ("x." opens "x") or sends to a device would be hashed
    // as another file: refused, as the removals refuse it.
    const WString file = root + u"\\" + entry;
    if (!PlainPathText(file)) {
      call.Fail(kExpectedPlainPath);
      return false;
    }
    const auto digest = HashPlainFile(call, file);
    if (!digest) return false;
    inventory.total += digest->size;
    // Both limits are tested before the entry is added, so the array never grows past 20000. The
    // total cannot overflow, since each digest's size is itself at most 2147483648.
    if (inventory.total > kHashLimit ||
        static_cast<std::size_t>(cJSON_GetArraySize(inventory.entries)) >= kMaxInventoryEntries) {
      call.Fail(u"File tree exceeds limits");
      return false;
    }
    // Converted before the JSON object exists, so that the early return has nothing to free.
    const auto entry_utf8 = call.ToUtf8(entry);
    if (!entry_utf8) return false;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "path", entry_utf8->c_str());
    cJSON_AddStringToObject(object, "sha256", digest->sha256.c_str());
    // A double holds every integer up to 2^53 exactly, far above the size limit.
    cJSON_AddNumberToObject(object, "size", static_cast<double>(digest->size));
    cJSON_AddItemToArray(inventory.entries, object);
  } while (FindNextFileW(find.Get(), data.get()));
  // Read directly after the loop, before another call can change it. ERROR_NO_MORE_FILES is the
  // normal end; with any other error the listing was cut short and the inventory would be
  // incomplete.
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    call.FailWindows(u"List file tree failed", error);
    return false;
  }
  return true;
}

// "C:\a\b" gives "C:\a", and "C:\a" gives "C:" without a backslash. A path with no backslash gives
// an empty string.
WString ParentOf(const WString& path) {
  const std::size_t last = path.rfind(u'\\');
  return last == WString::npos ? WString() : path.substr(0, last);
}

// Pins the directories above a plain path (none above an entry of the volume root).
bool PinParentChain(Call& call, const WString& path, const std::vector<WString>& writable) {
  const WString parent = ParentOf(path);
  // An entry of the volume root has the parent "C:", two characters long, which succeeds with
  // nothing pinned.
  return parent.size() <= 2 || PinPathAncestors(call, parent, writable);
}

// Unreadable attributes count as success, because there is nothing to lift and the caller's next
// access reports the problem. On false, the last error is that of SetFileAttributesW, which the
// caller reports.
bool ClearReadOnly(const WString& path) {
  const DWORD attributes = GetFileAttributesW(W(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return true;
  return SetFileAttributesW(W(path), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// Copies to a temporary name in the destination's directory, flushes that copy, and only then
// renames it over the destination, so a failed copy or flush leaves the old destination in place.
// Sharing the directory matters because the final move does not permit copying between volumes.
// The pins taken here outlast the function; the caller releases them.
void CopyFileAtomically(Call& call, const WString& source, const WString& destination) {
  if (!CheckLocalPath(call, source, false) || !CheckLocalPath(call, destination, true)) return;
  const WString directory = destination.substr(0, destination.rfind(u'\\'));
  // The source's directories stay pinned too, so that the file copied is the one checked;
  // one of them may be the destination's, which the final move writes into.
  if (!PinPathAncestors(call, directory) || !PinParentChain(call, source, {directory})) return;
  const auto guid = NewGuidText();
  if (!guid) {
    call.Fail(u"Copy file failed");
    return;
  }
  const WString temporary = TemporaryCopyPath(directory, *guid);
  // The source's attributes, not the temporary copy's: the system may see more on the
  // temporary name (Wine reports dot files hidden), and those would stay on the copy.
  const DWORD source_attributes = GetFileAttributesW(W(source));
  // TRUE makes the copy fail if the temporary name already exists, instead of overwriting it.
  if (!CopyFileW(W(source), W(temporary), TRUE)) {
    // Reported before the deletion, which would replace the last error.
    call.FailWindows(u"Copy file failed", GetLastError());
    DeleteFileW(W(temporary));
    return;
  }
  // From here on a failure clears this flag instead of returning, so that every path reaches the
  // cleanup at the end.
  bool ok = true;
  // A read-only source gives a read-only copy, which cannot be opened to flush it: the
  // attribute is lifted for the flush and put back before the copy takes its place.
  if (!ClearReadOnly(temporary)) {
    call.FailWindows(u"Flush copied file failed", GetLastError());
    ok = false;
  }
  if (ok) {
    // FlushFileBuffers needs a handle with write access. The handle closes at the end of this
    // block, as it must: it does not share deletion, so the rename below would fail while it is
    // open.
    Handle file(CreateFileW(W(temporary), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() || !FlushFileBuffers(file.Get())) {
      call.FailWindows(u"Flush copied file failed", GetLastError());
      ok = false;
    }
  }
  // Limits the value to attributes that SetFileAttributesW can set; others, such as compressed or
  // sparse, are only reported by the system.
  constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  // Only a read-only source needs this, since nothing was lifted otherwise. A source with
  // read-only and archive (0x21) has a copy lowered to 0x20 for the flush and set back to 0x21
  // here.
  if (ok && source_attributes != INVALID_FILE_ATTRIBUTES &&
      (source_attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      !SetFileAttributesW(W(temporary), source_attributes & kSettable)) {
    call.FailWindows(u"Flush copied file failed", GetLastError());
    ok = false;
  }
  if (ok && !MoveFileExW(W(temporary), W(destination),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    call.FailWindows(u"Replace file failed", GetLastError());
    ok = false;
  }
  if (!ok) {
    // The read-only attribute may already be back on the copy, and DeleteFileW refuses read-only
    // files.
    ClearReadOnly(temporary);
    DeleteFileW(W(temporary));
  }
}

// Removal keeps its buffers on the heap so that a deep tree cannot exhaust the stack.
bool RemovePath(Call& call, const WString& path, bool recursive) {
  if (!PlainPathText(path)) {
    call.Fail(kExpectedPlainPath);
    return false;
  }
  const DWORD attributes = GetFileAttributesW(W(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // A path that is already gone counts as removed, so a removal can be repeated.
    if (IsMissing(error)) return true;
  }
  if (!CheckLocalPath(call, path, false)) return false;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    call.FailWindows(u"Inspect path failed", GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (!DeleteFileW(W(path))) {
      call.FailWindows(u"Delete file failed", GetLastError());
      return false;
    }
    return true;
  }
  // Only directories get this far; a plain file is deleted whatever the flag says.
  if (!recursive) {
    call.Fail(u"Expected a file");
    return false;
  }
  {
    // The pin and the search handle close with this block, before RemoveDirectoryW, because open
    // handles can keep a directory from going away.
    Handle pin(PinDirectoryHandle(call, path));
    if (!pin.Valid()) return false;
    auto data = std::make_unique<WIN32_FIND_DATAW>();
    FindHandle find(FindFirstFileW(W(path + u"\\*"), data.get()));
    // A listing that fails or ends early is not reported here. RemoveDirectoryW below then refuses
    // a directory that still has entries.
    if (find.Valid()) {
      do {
        if (IsDotEntry(data->cFileName)) continue;
        const WString child = path + u"\\" + FromW(data->cFileName);
        if (child.size() >= 1024) {
          call.Fail(kExpectedPlainPath);
          return false;
        }
        // Each child passes through the same checks as the top path. The first failure ends the
        // removal, and what was deleted before it stays deleted.
        if (!RemovePath(call, child, true)) return false;
      } while (FindNextFileW(find.Get(), data.get()));
    }
  }
  if (call.Failed()) return false;
  if (!RemoveDirectoryW(W(path))) {
    call.FailWindows(u"Remove directory failed", GetLastError());
    return false;
  }
  return true;
}

// The removal runs below pinned directories: what the checks saw of the path's levels
// stays what the deletes reach.
void RemoveWithinPinnedParents(Call& call, const WString& path, bool recursive) {
  if (!PlainPathText(path)) {
    call.Fail(kExpectedPlainPath);
    return;
  }
  const PinScope pins;
  if (PinParentChain(call, path, {})) RemovePath(call, path, recursive);
}

// Differs from RemovePath in two ways: OwnedPathRule is applied again to every existing entry on
// the way down, and a link inside the tree is unlinked instead of ending the removal.
bool RemoveOwnedPath(Call& call, const WString& path) {
  const DWORD attributes = GetFileAttributesW(W(path));
  if (attributes == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError())) return true;
  const WString rule = OwnedPathRule(path);
  if (!rule.empty()) {
    call.Fail(rule);
    return false;
  }
  // Only the parent is checked at this point. The entry itself is checked after the link branch,
  // so a link is handled there first.
  if (!CheckLocalPath(call, ParentOf(path), false)) return false;
  // Links are removed themselves, never followed; so is an entry whose attributes are unreadable.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link to a directory must be removed with RemoveDirectoryW, a link to a file with
    // DeleteFileW. Unreadable attributes fall to DeleteFileW.
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!(directory ? RemoveDirectoryW(W(path)) : DeleteFileW(W(path)))) {
      call.FailWindows(u"Unlink owned path failed", GetLastError());
      return false;
    }
    return true;
  }
  if (!CheckLocalPath(call, path, false)) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (!DeleteFileW(W(path))) {
      call.FailWindows(u"Delete owned file failed", GetLastError());
      return false;
    }
    return true;
  }
  {
    Handle pin(PinDirectoryHandle(call, path));
    if (!pin.Valid()) return false;
    auto data = std::make_unique<WIN32_FIND_DATAW>();
    FindHandle find(FindFirstFileW(W(path + u"\\*"), data.get()));
    if (!find.Valid()) {
      const DWORD error = GetLastError();
      // ERROR_FILE_NOT_FOUND means that nothing matched the pattern, so the directory is treated
      // as empty and removed below.
      if (error != ERROR_FILE_NOT_FOUND) {
        call.FailWindows(u"Enumerate owned directory failed", error);
        return false;
      }
    } else {
      do {
        if (IsDotEntry(data->cFileName)) continue;
        const WString child = path + u"\\" + FromW(data->cFileName);
        if (child.size() >= 1024) {
          call.Fail(u"Owned child path is too long");
          return false;
        }
        if (!RemoveOwnedPath(call, child)) return false;
      } while (FindNextFileW(find.Get(), data.get()));
      // An enumeration that broke off is reported as such, before the directory removal is tried.
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        call.FailWindows(u"Enumerate owned directory failed", error);
        return false;
      }
    }
  }
  if (!RemoveDirectoryW(W(path))) {
    call.FailWindows(u"Remove owned directory failed", GetLastError());
    return false;
  }
  return true;
}

// Without a digest the result is an empty object, not null.
cJSON* DigestObject(const std::optional<Digest>& digest) {
  cJSON* object = cJSON_CreateObject();
  if (object != nullptr && digest) {
    cJSON_AddStringToObject(object, "sha256", digest->sha256.c_str());
    cJSON_AddNumberToObject(object, "size", static_cast<double>(digest->size));
  }
  return object;
}

}  // namespace

// Hashes the whole buffer in one step; nullopt means that BCrypt failed.
std::optional<std::string> Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  if (!sha.Ready() || !sha.Add(bytes.data(), bytes.size())) return std::nullopt;
  return sha.Finish();
}

}  // namespace lumrik::native

using namespace lumrik::native;

LUMRIK_COMMAND(Hash) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const auto digest = HashFileByPath(call, call.Pop());
    // Runs after a failed hash too, and then stores the empty object.
    State().trees.SetNative(call, DigestObject(digest));
  });
}

LUMRIK_COMMAND(Verify) {
  RunCommand(capacity, top, extra, [](Call& call) {
    // The initializers run from left to right, so the path is popped first, then the digest, then
    // the size.
    const WString path = call.Pop(), expected_digest = call.Pop(), expected_size = call.Pop();
    const auto digest = HashFileByPath(call, path);
    const auto expected = call.ToUtf8(expected_digest);
    const std::int64_t size = ReadLenientInt64(expected_size);
    // The digests are compared as exact text, so letter case matters. Without a computed digest
    // the comparison is skipped, which keeps a failed read from being reported as a mismatch.
    if (digest && expected && (digest->sha256 != *expected || digest->size != size)) {
      call.Fail(u"Payload size or SHA-256 mismatch");
    }
  });
}

LUMRIK_COMMAND(ValidDigest) {
  RunCommand(capacity, top, extra, [](Call& call) {
    if (!ValidDigest(call.Pop())) call.Fail(u"Invalid SHA-256 digest");
  });
}

LUMRIK_COMMAND(Inventory) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString root = call.Pop();
    lumrik::native::Inventory inventory{cJSON_CreateArray()};
    if (!PlainPathText(root)) {
      call.Fail(kExpectedPlainPath);
    } else if (GetFileAttributesW(W(root)) != INVALID_FILE_ATTRIBUTES) {
      InventoryDirectory(call, root, WString(), inventory, 0);
    } else if (const DWORD error = GetLastError(); !IsMissing(error)) {
      call.FailWindows(u"Inspect tree failed", error);
    }
    // The array is handed over in every case, so after a failure it may hold part of the tree.
    State().trees.SetNative(call, inventory.entries);
  });
}

LUMRIK_COMMAND(NativeCopyFile) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString source = call.Pop(), destination = call.Pop();
    // The copy returns early at several points and leaves its pins behind, so the depth is noted
    // here and restored once afterwards.
    const std::size_t depth = State().pins.size();
    CopyFileAtomically(call, source, destination);
    ReleasePinsTo(depth);
  });
}

LUMRIK_COMMAND(NativeMoveFile) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString source = call.Pop(), destination = call.Pop();
    if (!CheckLocalPath(call, source, false) || !CheckLocalPath(call, destination, true)) return;
    // Both paths' directories stay pinned until the move is done. The move opens the
    // destination's directory for writing, so that one is pinned writable on both chains.
    const PinScope pins;
    const std::vector<WString> writable{ParentOf(destination)};
    // The move is tried only when both chains are pinned. Without permission to copy, a move to
    // another volume fails instead of becoming a slower copy that could stop halfway.
    if (PinParentChain(call, source, writable) && PinParentChain(call, destination, writable) &&
        !MoveFileExW(W(source), W(destination),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      call.FailWindows(u"Atomic move failed", GetLastError());
    }
  });
}

LUMRIK_COMMAND(RemoveFile) {
  RunCommand(capacity, top, extra,
             [](Call& call) { RemoveWithinPinnedParents(call, call.Pop(), false); });
}

// A path that names a plain file is deleted too, not only a directory.
LUMRIK_COMMAND(RemoveTree) {
  RunCommand(capacity, top, extra,
             [](Call& call) { RemoveWithinPinnedParents(call, call.Pop(), true); });
}

LUMRIK_COMMAND(RemoveOwnedTree) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString path = call.Pop();
    const std::size_t depth = State().pins.size();
    // The rule is tested before anything is pinned, and RemoveOwnedPath tests it again for the
    // path and its children.
    const WString rule = OwnedPathRule(path);
    if (!rule.empty()) {
      call.Fail(rule);
    } else if (PinPathAncestors(call, ParentOf(path))) {
      RemoveOwnedPath(call, path);
    }
    ReleasePinsTo(depth);
  });
}

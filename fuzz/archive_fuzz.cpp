// Cache-archive staging, on ZIP files built from the input: either the input's bytes as
// they are, or entries and a manifest chosen by the input (so that the checks behind the
// container's own, the manifest's and the digests', are reached too).
//  - A refusal leaves nothing on disk: the tree around the profile is as it was.
//  - A staged archive writes nothing outside its staging directory, and the staging
//    directory holds regular files and folders only, exactly the manifest's files with
//    their sizes and digests, under the folders of present components.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "launcher/internal/profilesync/archive.hpp"

namespace fs = std::filesystem;
namespace ps = lumrik::profilesync;

namespace {

// Path -> what is there ("d", "l:" and the link, or "f:" and the content's digest).
using Tree = std::map<std::string, std::string>;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Relative paths by prefix: fs::relative resolves both sides through realpath on every
// entry, which cost more than the staging it checks.
std::string Below(const fs::path& path, const std::string& root) {
  return path.generic_string().substr(root.size() + 1);
}

Tree Snapshot(const fs::path& root) {
  Tree tree;
  const std::string prefix = root.generic_string();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = Below(it->path(), prefix);
    if (it->is_symlink()) {
      tree[rel] = "l:" + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[rel] = "d";
    } else if (it->is_regular_file()) {
      tree[rel] = "f:" + lumrik::base::Sha256Hex(ReadAll(it->path()));
    } else {
      tree[rel] = "?";
    }
  }
  return tree;
}

std::string Describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, what] : tree) out += path + " " + what + "\n";
  return out;
}

// The files of a scratch root: a profile whose user data directory stages beside it, a
// neighbour that must never change, and the downloaded archive. Kept small: staging
// inspects every ancestor of every folder it restores into, and the check walks the tree.
struct Scratch {
  fs::path root;
  fs::path userData, archive;
  Tree tree;  // as it must be before and after every input, but for the archive's digest
  Scratch() {
    // Staging syncs every file it writes: in memory that costs nothing.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "lumrik-archive-fuzz-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    userData = root / "target";
    fs::create_directories(userData / "Default" / "Local Storage");
    std::ofstream(userData / "Default" / "Local Storage" / "kept.ldb") << "kept";
    fs::create_directories(root / "neighbour");
    std::ofstream(root / "neighbour" / "Cookies") << "cookies";
    archive = root / "cache.zip";
    std::ofstream(archive, std::ios::binary);
    tree = Snapshot(root);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Every input's tree is the first one with this archive: each input is checked to leave
  // the tree as it found it, so one snapshot per input is enough.
  Tree Expected(std::string_view bytes) const {
    Tree want = tree;
    want[Below(archive, root.generic_string())] = "f:" + lumrik::base::Sha256Hex(bytes);
    return want;
  }

  void WriteArchive(std::string_view bytes) const {
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

std::string ComponentFolder(FuzzedDataProvider& in) {
  const auto& c = ps::kStorageComponents[in.ConsumeIntegralInRange<std::size_t>(
      0, ps::kStorageComponents.size() - 1)];
  return std::string(ps::kArchiveEntryRoot) + std::string(c.Directory) + "/";
}

struct Entry {
  std::string name, data;
  enum Kind : std::uint8_t { kFile, kDirectory, kLink, kDevice } kind = kFile;
  bool deflate = false;
};

// Builds the ZIP file in memory (libzip's own file writing goes through a temporary file
// and a rename); nothing when libzip refuses what the input asked for.
std::optional<std::string> ZipBytes(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return std::nullopt;
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(buffer);
    return std::nullopt;
  }
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.kind == Entry::kDirectory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
      if (index < 0 && src) zip_source_free(src);
    }
    if (index < 0) continue;
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(za, at, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.kind == Entry::kLink || e.kind == Entry::kDevice) {
      const zip_uint32_t mode = e.kind == Entry::kLink ? (S_IFLNK | 0777) : (S_IFCHR | 0600);
      zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, mode << 16);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(buffer);
    return std::nullopt;
  }
  // Without entries libzip leaves no archive: the buffer comes back empty.
  std::optional<std::string> out;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      zip_source_open(buffer) == 0) {
    out.emplace(st.size, '\0');
    if (zip_source_read(buffer, out->data(), st.size) != static_cast<zip_int64_t>(st.size))
      out.reset();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

// Entries and a manifest chosen by the input, mostly close to what a sound writer gives.
std::optional<std::string> ChosenArchive(FuzzedDataProvider& in) {
  std::vector<Entry> entries;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    Entry e;
    const auto naming = in.ConsumeIntegralInRange<int>(0, 3);
    e.name = naming == 0 ? in.ConsumeRandomLengthString(64)
                         : ComponentFolder(in) + in.ConsumeRandomLengthString(32);
    e.data = in.ConsumeRandomLengthString(256);
    e.kind = static_cast<Entry::Kind>(
        in.ConsumeIntegralInRange<int>(0, 7) < 5 ? 0 : in.ConsumeIntegralInRange<int>(1, 3));
    e.deflate = in.ConsumeBool();
    const auto record = in.ConsumeIntegralInRange<int>(0, 7);
    if (record < 5) {
      std::string digest = lumrik::base::Sha256Hex(e.data);
      std::int64_t size = static_cast<std::int64_t>(e.data.size());
      if (record == 1) size += in.ConsumeIntegralInRange<int>(-2, 2);
      if (record == 2) digest[0] = digest[0] == '0' ? '1' : '0';
      if (record == 3) digest = lumrik::base::text::ToUpperASCII(digest);
      files.push_back({{"path", record == 4 ? lumrik::base::text::ToLowerASCII(e.name) : e.name},
                       {"size", size},
                       {"sha256", digest}});
    }
    entries.push_back(std::move(e));
  }
  nlohmann::ordered_json manifest;
  const auto version = in.ConsumeIntegralInRange<int>(0, 9);
  manifest["version"] = version < 6 ? 2 : version < 9 ? 1 : in.ConsumeIntegral<std::int64_t>();
  manifest["profile"] = in.ConsumeIntegralInRange<int>(0, 9) ? "Default" : "Other";
  nlohmann::ordered_json components = nlohmann::ordered_json::object();
  for (const auto& c : ps::kStorageComponents)
    if (in.ConsumeIntegralInRange<int>(0, 9)) components[std::string(c.Name)] = in.ConsumeBool();
  manifest["components"] = components;
  manifest["files"] = files.empty() && in.ConsumeBool() ? nlohmann::ordered_json(nullptr) : files;

  // Names that are not UTF-8 are written as U+FFFD, as a writer in another language would.
  Entry m{std::string(ps::kArchiveManifestName),
          manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) m.data = in.ConsumeRandomLengthString(512);
  const auto place = in.ConsumeIntegralInRange<int>(0, 7);
  if (place == 0) {
    // no manifest
  } else if (place == 1) {
    entries.push_back(std::move(m));
  } else {
    entries.insert(entries.begin(), std::move(m));
  }
  return ZipBytes(entries);
}

// The file records of a staged archive's manifest, read on another path than the stage's:
// libzip for the container, the strict decoder for the text.
std::vector<ps::ArchiveManifestFile> ManifestFiles(const fs::path& archive) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  FUZZ_CHECK(za != nullptr, "libzip cannot open a staged archive");
  zip_file_t* f = zip_fopen(za, "manifest.json", 0);
  FUZZ_CHECK(f != nullptr, "libzip cannot open a staged archive's manifest");
  std::string text;
  char buf[65536];
  for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  zip_fclose(f);
  zip_discard(za);
  auto manifest =
      lumrik::base::json::DecodeStrict<ps::ArchiveManifest>(text, {.require_utf8 = false});
  FUZZ_CHECK(manifest.has_value(), text);
  return manifest->files.value_or(std::vector<ps::ArchiveManifestFile>{});
}

void CheckStaged(const ps::StagedArchive& staged, const fs::path& parent, const fs::path& archive) {
  const fs::path staging(staged.staging);
  FUZZ_CHECK(staging.parent_path() == parent, staged.staging);
  FUZZ_CHECK(staging.filename().string().starts_with(ps::kCacheRestorePrefix), staged.staging);

  const std::vector<ps::ArchiveManifestFile> files = ManifestFiles(archive);
  std::map<std::string, const ps::ArchiveManifestFile*> expected;
  for (const auto& f : files) expected[f.path.substr(ps::kArchiveEntryRoot.size())] = &f;
  std::size_t found = 0;
  const std::string stagingText = staging.generic_string();
  for (auto it = fs::recursive_directory_iterator(staging);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    // Relative to the profile folder, which the manifest's paths are.
    std::string rel = Below(it->path(), stagingText);
    rel = rel.starts_with("Default/") ? rel.substr(8) : "../" + rel;
    FUZZ_CHECK(st.type() == fs::file_type::directory || st.type() == fs::file_type::regular,
               it->path().string());
    if (st.type() != fs::file_type::regular) continue;
    auto record = expected.find(rel);
    FUZZ_CHECK(record != expected.end(), rel);
    const std::string data = ReadAll(it->path());
    FUZZ_CHECK(static_cast<std::int64_t>(data.size()) == record->second->size, rel);
    FUZZ_CHECK(
        lumrik::base::text::EqualFoldASCII(lumrik::base::Sha256Hex(data), record->second->sha256),
        rel);
    const auto component = ps::ArchiveComponentForPath(record->second->path);
    FUZZ_CHECK(component && staged.manifest.Has(component->Name), rel);
    ++found;
  }
  FUZZ_CHECK(found == expected.size(), staged.staging);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  FuzzedDataProvider in(data, size);
  std::optional<std::string> bytes;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    bytes = in.ConsumeRemainingBytesAsString();
  } else {
    bytes = ChosenArchive(in);
    if (!bytes) return 0;
  }
  scratch.WriteArchive(*bytes);

  const Tree before = scratch.Expected(*bytes);
  auto staged = ps::StageArchive(scratch.userData.string(), scratch.archive.string());
  if (staged) {
    CheckStaged(*staged, scratch.userData.parent_path(), scratch.archive);
    std::error_code ec;
    fs::remove_all(staged->staging, ec);
  }
  const Tree after = Snapshot(scratch.root);
  FUZZ_CHECK(after == before, (staged ? "staged\n" : "refused: " + staged.error().Text() + "\n") +
                                  Describe(before) + "--\n" + Describe(after));
  return 0;
}

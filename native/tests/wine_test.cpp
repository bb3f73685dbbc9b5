// The real DLL under Wine, driven by the 32-bit test host. Each test is one host process
// running a batch of calls; fixtures on the prefix's drive C: are made and inspected from
// the Linux side.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "native/tests/wine_driver.hpp"

namespace lumrik::native::testing {
namespace {

namespace fs = std::filesystem;
using Stack = std::vector<std::string>;

constexpr char kPlain[] = "Expected absolute plain local path";
// SHA-256 of no bytes at all, expected for the empty files below.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs the script and checks that every line is one of its calls.
std::vector<Line> RunCalls(const HostScript& script, std::size_t expected_lines) {
  // Steps such as capacity, event and release print no line, while child prints the lines of the
  // other script before its own, so the expected number can differ from the number of steps. A
  // wrong count fails the test but does not end it: resize fills the missing places with empty
  // lines, so that indexing the lines stays in range.
  auto lines = RunHost(script);
  EXPECT_EQ(lines.size(), expected_lines) << script.Text();
  lines.resize(expected_lines);
  return lines;
}

std::size_t CountGuardsNow(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The prefix covers guard files and the temporary names of CopyFile alike, so a count of 0
    // shows that neither was left behind.
    if (entry.path().filename().string().starts_with(".lumrik-")) ++n;
  }
  return n;
}

// Guards left by a host that has exited. Windows closes a process's handles before its
// exit is seen; wineserver closes them (and deletes the guards) a moment after, so give
// it a bounded while.
std::size_t CountGuards(const fs::path& dir) {
  std::size_t n = CountGuardsNow(dir);
  // At most 100 waits of 50 ms, five seconds in all; the loop ends as soon as the count is 0.
  for (int i = 0; n != 0 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = CountGuardsNow(dir);
  }
  return n;
}

TEST(WineFrame, EmptyStackStackOrderCapacityAndStayingLoaded) {
  // Capacity 2048 lets the 1200-character value into the tree whole; going back to 1024 before
  // JsonGet makes the read the step that cuts. The tree t lasts across the change, as both calls
  // reach the same loaded DLL.
  HostScript s;
  // Called with an empty stack: JsonGet reads both arguments as empty, refuses the tree name and
  // still pushes its three results.
  s.Call("JsonGet")
      .Call("CheckPath")
      .Raw({"capacity", "2048"})
      .Call("JsonSet", {"t", "", "{\"v\":\"" + std::string(1200, 'v') + "\"}"})
      .Raw({"capacity", "1024"})
      .Call("JsonGet", {"t", "/v"})
      .Call("JsonQuote", {std::string(1200, 'q')})
      .Call("Close")
      .Call("Close")
      .Raw({"registered"});
  const auto r = RunCalls(s, 8);
  EXPECT_EQ(r[0], (Line{"JsonGet", "Invalid JSON tree name", "", "missing"}));
  EXPECT_EQ(r[1], (Line{"CheckPath", kPlain}));
  EXPECT_EQ(r[2], (Line{"JsonSet", ""}));
  EXPECT_EQ(r[3], (Line{"JsonGet", "JSON value exceeds NSIS string capacity",
                        std::string(1023, 'v'), "string"}));
  // The argument arrives cut to 1023 characters; its quoted form is cut again.
  EXPECT_EQ(r[4], (Line{"JsonQuote", "Quoted value too long", "\"" + std::string(1022, 'q')}));
  EXPECT_EQ(r[5], (Line{"Close", ""}));
  EXPECT_EQ(r[6], (Line{"Close", ""}));
  EXPECT_EQ(r[7], (Line{"registered", "7"}));
}

TEST(WineJson, SaveAndLoadFiles) {
  const auto dir = FreshDirectory("json-files");
  const std::string w = dir.windows_path;
  WriteFile(dir.unix_path / "empty.json", "");
  // One byte over the 8 MiB limit. The message for it is the one for a missing or empty file.
  WriteFile(dir.unix_path / "big.json", std::string(8 * 1024 * 1024 + 1, ' '));
  WriteFile(dir.unix_path / "zero-byte.json", std::string("{\"a\":\0}", 7));
  WriteFile(dir.unix_path / "bad-utf8.json", "{\"a\":\"\xC3\"}");
  WriteFile(dir.unix_path / "record.json", "\xEF\xBB\xBF{\"id\":\"x\",\"size\":12,\"ratio\":0.50}");
  HostScript s;
  s.Call("JsonSet", {"rec", "", "{\"b\":[1,2],\"n\":2.50}"})
      .Call("JsonSave", {"rec", w + "\\out.json"})
      .Call("JsonSave", {"rec", w + "\\out.json"})
      .Call("JsonSave", {"nosuch", w + "\\none.json"})
      .Call("JsonLoad", {"doc", w + "\\missing.json"})
      .Call("JsonLoad", {"doc", w + "\\empty.json"})
      .Call("JsonLoad", {"doc", w + "\\big.json"})
      .Call("JsonLoad", {"doc", w + "\\zero-byte.json"})
      .Call("JsonLoad", {"doc", w + "\\bad-utf8.json"})
      .Call("JsonLoad", {"doc", w + "\\record.json"})
      .Call("JsonGet", {"doc", "/ratio"})
      .Call("JsonCount", {"doc", ""});
  const auto r = RunCalls(s, 12);
  EXPECT_EQ(r[1], (Line{"JsonSave", ""}));
  // Windows error 80 says that the file exists: JsonSave creates its file and does not overwrite
  // one, so a second save needs a new name or the old file removed first.
  EXPECT_EQ(r[2], (Line{"JsonSave", "Write JSON failed (Windows 80)"}));
  // An unknown tree leaves no file behind, which the check for none.json at the end confirms.
  EXPECT_EQ(r[3], (Line{"JsonSave", "JSON tree unavailable"}));
  EXPECT_EQ(r[4], (Line{"JsonLoad", "JSON file missing or exceeds 8 MiB"}));
  EXPECT_EQ(r[5], (Line{"JsonLoad", "JSON file missing or exceeds 8 MiB"}));
  EXPECT_EQ(r[6], (Line{"JsonLoad", "JSON file missing or exceeds 8 MiB"}));
  EXPECT_EQ(r[7], (Line{"JsonLoad", "Read JSON failed"}));
  EXPECT_EQ(r[8], (Line{"JsonLoad", "Invalid UTF-8"}));
  EXPECT_EQ(r[9], (Line{"JsonLoad", ""}));
  // The loaded literal 0.50 is given as written, while saving prints 2.50 from its value as 2.5.
  // The byte order mark in record.json is no obstacle.
  EXPECT_EQ(r[10], (Line{"JsonGet", "", "0.50", "number"}));
  EXPECT_EQ(r[11], (Line{"JsonCount", "", "3"}));
  EXPECT_EQ(ReadFile(dir.unix_path / "out.json"),
            "{\r\n\t\"b\":\t[1, 2],\r\n\t\"n\":\t2.5\r\n}\r\n");
  EXPECT_FALSE(fs::exists(dir.unix_path / "none.json"));
}

// A pair cut at the capacity would leave a lone high surrogate, which no later conversion
// takes: the cut comes before the pair, on the way in and on the way out.
TEST(WineFrame, CutsKeepSurrogatePairsWhole) {
  const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  HostScript s;
  // 1022 characters and a pair make 1024 units, one more than the 1023 that fit at capacity 1024.
  // The cut would fall inside the pair, so JsonGet keeps 1022 units, and JsonQuote receives 1022,
  // which with two quotes are again one too many.
  s.Raw({"capacity", "2048"})
      .Call("JsonSet", {"t", "", "[\"" + std::string(1022, 'v') + face + "\"]"})
      .Raw({"capacity", "1024"})
      .Call("JsonGet", {"t", "/0"})
      .Call("JsonQuote", {std::string(1022, 'q') + face});
  const auto r = RunCalls(s, 3);
  EXPECT_EQ(r[0], (Line{"JsonSet", ""}));
  EXPECT_EQ(r[1], (Line{"JsonGet", "JSON value exceeds NSIS string capacity",
                        std::string(1022, 'v'), "string"}));
  // The argument arrives as 1022 characters; quoted, it is cut again.
  EXPECT_EQ(r[2], (Line{"JsonQuote", "Quoted value too long", "\"" + std::string(1022, 'q')}));
}

TEST(WineJson, LoadRefusesWhiteSpaceAndStringCharactersThatJsonForbids) {
  const auto dir = FreshDirectory("json-strict");
  constexpr char kInvalid[] = "Invalid JSON, duplicate key, number or nesting";
  // All files but the last hold a raw control character, either between tokens or inside a string.
  // The last has only white space that JSON allows, and its tab is written as an escape.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"{\"a\":\v1}", kInvalid},      {"\f{\"a\":1}", kInvalid},      {"{\"a\":1}\x1f", kInvalid},
      {"{\"a\":\"x\ty\"}", kInvalid}, {"{\"a\":\"x\ny\"}", kInvalid}, {"{\"a\nb\":1}", kInvalid},
      {" {\"a\":\"x\\ty\"}\r\n", ""},
  };
  HostScript s;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".json";
    WriteFile(dir.unix_path / name, files[i].first);
    s.Call("JsonLoad", {"doc", dir.windows_path + "\\" + name});
  }
  const auto r = RunCalls(s, files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(r[i], (Line{"JsonLoad", files[i].second})) << files[i].first;
}

// Whatever placing builds must load back: 64 levels of containers, no more.
TEST(WineJson, PlacedTreesStayWithinTheLoadDepth) {
  const auto dir = FreshDirectory("json-depth");
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  HostScript s;
  // The root is level 1. An array of 64 levels under /b would end at 65, and one of 63 under /a/c
  // starts at level 3 and also ends at 65; 63 levels under /b end at 64 and are taken. The refused
  // values leave nothing, so the tree loaded back has the two members a and b.
  s.Call("JsonSet", {"rec", "", "{\"a\":{}}"})
      .Call("JsonSet", {"rec", "/b", nested(64)})
      .Call("JsonSet", {"rec", "/a/c", nested(63)})
      .Call("JsonSet", {"rec", "/b", nested(63)})
      .Call("JsonSave", {"rec", dir.windows_path + "\\rec.json"})
      .Call("JsonLoad", {"back", dir.windows_path + "\\rec.json"})
      .Call("JsonCount", {"back", ""});
  const auto r = RunCalls(s, 7);
  EXPECT_EQ(r[1], (Line{"JsonSet", "Invalid JSON, duplicate key, number or nesting"}));
  EXPECT_EQ(r[2], (Line{"JsonSet", "Invalid JSON, duplicate key, number or nesting"}));
  EXPECT_EQ(r[3], (Line{"JsonSet", ""}));
  EXPECT_EQ(r[4], (Line{"JsonSave", ""}));
  EXPECT_EQ(r[5], (Line{"JsonLoad", ""}));
  EXPECT_EQ(r[6], (Line{"JsonCount", "", "2"}));
}

// Records and hashes are not led through a directory link to its target, at any level.
TEST(WineJson, RecordsAndHashesRefuseDirectoryLinks) {
  const auto dir = FreshDirectory("json-links");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "real" / "sub");
  // A relative link made on the Linux side; the DLL meets it under Wine as a reparse point.
  fs::create_symlink("real", dir.unix_path / "link");
  WriteFile(dir.unix_path / "real" / "record.json", "{\"a\":1}");
  WriteFile(dir.unix_path / "real" / "sub" / "abc.txt", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr char kReparse[] = "Reparse points are not allowed";
  HostScript s;
  s.Call("JsonSet", {"rec", "", "{\"b\":2}"})
      .Call("JsonSave", {"rec", w + "\\link\\out.json"})
      .Call("JsonSave", {"rec", w + "\\link\\sub\\out.json"})
      .Call("JsonLoad", {"doc", w + "\\link\\record.json"})
      .Call("Hash", {w + "\\link\\sub\\abc.txt"})
      .Call("JsonCount", {"native", ""})
      .Call("Verify", {w + "\\link\\sub\\abc.txt", abc, "3"})
      // The same files by their real directories, also written with "/" and "..".
      .Call("JsonSave", {"rec", "C:/lumrik-tests/json-links/real/out.json"})
      .Call("JsonLoad", {"doc", w + "\\real\\sub\\..\\record.json"})
      .Call("Verify", {w + "\\real\\sub\\abc.txt", abc, "3"});
  const auto r = RunCalls(s, 10);
  EXPECT_EQ(r[1], (Line{"JsonSave", kReparse}));
  EXPECT_EQ(r[2], (Line{"JsonSave", kReparse}));
  EXPECT_EQ(r[3], (Line{"JsonLoad", kReparse}));
  EXPECT_EQ(r[4], (Line{"Hash", kReparse}));
  EXPECT_EQ(r[5], (Line{"JsonCount", "", "0"}));
  EXPECT_EQ(r[6], (Line{"Verify", kReparse}));
  // Slashes and .. are fine here, unlike for CheckPath. JsonSave does not overwrite, so its
  // success also shows that the refused save through link did not create real\out.json.
  EXPECT_EQ(r[7], (Line{"JsonSave", ""}));
  EXPECT_EQ(r[8], (Line{"JsonLoad", ""}));
  EXPECT_EQ(r[9], (Line{"Verify", ""}));
  EXPECT_EQ(ReadFile(dir.unix_path / "real" / "out.json"), "{\r\n\t\"b\":\t2\r\n}\r\n");
  EXPECT_FALSE(fs::exists(dir.unix_path / "real" / "sub" / "out.json"));
}

TEST(WinePaths, PlainPathRule) {
  const auto dir = FreshDirectory("plain-paths");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "real" / "sub");
  fs::create_symlink("real", dir.unix_path / "link");
  struct Case {
    std::string path;
    std::string error;
  };
  // Missing levels are no error. The long path has 3 + 997 = 1000 characters, one above the limit.
  // A link is refused as the last element and also when it only leads on to more.
  const std::vector<Case> cases = {
      {w + "\\real\\sub", ""},
      {w + "\\real\\missing\\more", ""},
      {w + "/real", kPlain},
      {w + "\\real\\..\\real", kPlain},
      {w + "\\real:stream", kPlain},
      {"real\\sub", kPlain},
      {"\\\\server\\share\\x", kPlain},
      {"C:\\" + std::string(997, 'a'), kPlain},
      // Forms that Windows rewrites: empty elements, "." elements, trailing dots and blanks.
      {w + "\\\\real", kPlain},
      {w + "\\real\\", kPlain},
      {w + "\\real\\.", kPlain},
      {w + "\\real.", kPlain},
      {w + "\\real \\sub", kPlain},
      {w + "\\link", "Reparse points are not allowed"},
      {w + "\\link\\sub\\x", "Reparse points are not allowed"},
      // Device names, which Windows opens as devices in any directory, and a drive that is
      // not a letter.
      {w + "\\NUL", kPlain},
      {w + "\\real\\con\\x", kPlain},
      {w + "\\real\\COM1.txt", kPlain},
      {w + "\\CONIN$", kPlain},
      {"1:\\lumrik-tests", kPlain},
      {w + "\\real\\com10.txt", ""},
  };
  HostScript s;
  for (const Case& c : cases) s.Call("CheckPath", {c.path});
  const auto r = RunCalls(s, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(r[i], (Line{"CheckPath", cases[i].error})) << cases[i].path;
}

TEST(WinePaths, PinsMutableRootsAndDirectories) {
  const auto dir = FreshDirectory("pins");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "a");
  fs::create_directories(dir.unix_path / "pinned" / "inner");
  HostScript s;
  // There is no Close at the end: the process exits with its pins held, and the count below shows
  // that the guard files go with it.
  s.Call("MakeDirectory", {w + "\\a\\b\\c"}).Call("PinPath", {w + "\\pinned"});
  const auto first = RunHost(s);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], (Line{"MakeDirectory", ""}));
  EXPECT_EQ(first[1], (Line{"PinPath", ""}));
  EXPECT_TRUE(fs::is_directory(dir.unix_path / "a" / "b" / "c"));
  for (const char* level : {"a", "a/b", "a/b/c", "pinned"})
    EXPECT_EQ(CountGuards(dir.unix_path / level), 0u) << level;

  HostScript pins;
  pins.Call("PinPath", {w + "\\pinned"});
  // With the pin before it this makes 32 mutable roots, the full table. The same directory may be
  // pinned again but takes another place each time, which is why the next PinPath is refused.
  for (int i = 1; i < 32; ++i) pins.Call("PinPath", {w + "\\pinned\\inner"});
  pins.Call("PinPath", {w + "\\pinned"})
      .Call("RemoveTree", {w + "\\pinned\\inner"})
      .Call("Inventory", {w + "\\pinned"})
      .Call("MakeDirectory", {w + "\\pinned\\inner\\new"})
      .Call("Close")
      .Call("PinPath", {w + "\\pinned"})
      .Call("Close")
      .Call("RemoveTree", {w + "\\pinned\\inner"})
      .Call("MakeDirectory", {w + "\\a\\file.txt\\x"});
  // Made before RunCalls starts the host, so the last MakeDirectory meets a file where it needs a
  // directory.
  WriteFile(dir.unix_path / "a" / "file.txt", "x");
  const auto r = RunCalls(pins, 41);
  EXPECT_EQ(r[0], (Line{"PinPath", ""}));
  EXPECT_EQ(r[31], (Line{"PinPath", ""}));
  EXPECT_EQ(r[32], (Line{"PinPath", "Too many mutable roots"}));
  // A writably pinned directory holds a guard file that cannot be removed or read.
  EXPECT_EQ(r[33][0], "RemoveTree");
  EXPECT_TRUE(r[33][1].starts_with("Delete file failed (Windows ")) << r[33][1];
  EXPECT_TRUE(r[34][1].starts_with("Open file failed (Windows ")) << r[34][1];
  EXPECT_EQ(r[35], (Line{"MakeDirectory", ""}));
  EXPECT_EQ(r[36], (Line{"Close", ""}));
  // Close has emptied the table, so there is room for a root again; the second Close lets go of it
  // and the removal can succeed.
  EXPECT_EQ(r[37], (Line{"PinPath", ""}));
  EXPECT_EQ(r[38], (Line{"Close", ""}));
  EXPECT_EQ(r[39], (Line{"RemoveTree", ""}));
  EXPECT_EQ(r[40], (Line{"MakeDirectory", "Invalid directory handle"}));
  EXPECT_FALSE(fs::exists(dir.unix_path / "pinned" / "inner"));
  EXPECT_EQ(CountGuards(dir.unix_path / "pinned"), 0u);
}

// A refused root is not recorded: "C:" would make every later pin on the drive writable,
// with a guard file in each of its levels until Close.
TEST(WinePaths, RefusedMutableRootsAreNotRecorded) {
  const auto dir = FreshDirectory("bad-roots");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "a" / "b");
  HostScript s;
  // Three forms are refused: a drive without a path, the root itself and a path ending in a
  // separator. The fourth pin is good, and the guards steps count from inside the process while it
  // is held. Only the pinned directory b has a guard; the two levels above it have none.
  s.Call("PinPath", {"C:"})
      .Call("PinPath", {"C:\\"})
      .Call("PinPath", {w + "\\a\\"})
      .Call("PinPath", {w + "\\a\\b"})
      .Raw({"guards", w})
      .Raw({"guards", w + "\\a"})
      .Raw({"guards", w + "\\a\\b"})
      .Call("Close");
  const auto r = RunCalls(s, 8);
  for (int i : {0, 1, 2}) EXPECT_EQ(r[i], (Line{"PinPath", kPlain})) << i;
  EXPECT_EQ(r[3], (Line{"PinPath", ""}));
  EXPECT_EQ(r[4], (Line{"guards", "0"}));
  EXPECT_EQ(r[5], (Line{"guards", "0"}));
  EXPECT_EQ(r[6], (Line{"guards", "1"}));
}

TEST(WinePaths, ProtectedDirectoriesCanonicalPathsAndCommonData) {
  const auto dir = FreshDirectory("protected");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "Existing");
  HostScript s;
  // The parent does not exist and SecureDirectory does not make it, so Windows answers with error
  // 3, path not found. The next three trustees are refused as text: two would close the entry and
  // open another, and WD is not among the accepted ones.
  s.Call("SecureDirectory", {w + "\\missing\\.lumrik-install", "AU"})
      .Call("SecureDirectory", {w + "\\Existing", "AU)(A;OICI;FA;;;WD"})
      .Call("SecureDirectory", {w + "\\Existing", "S-1-5-21-1)(A;;FA;;;WD"})
      .Call("SecureDirectory", {w + "\\Existing", "WD"})
      .Call("CheckProtectedDirectory", {w + "\\Existing", std::string(439, 'S')})
      .Call("CheckProtectedDirectory", {w + "\\nothere", "AU"})
      .Call("CheckProtectedDirectory", {w + "\\Existing", "S-1-5-21-0-0-0-1000"})
      .Call("CanonicalPath", {w + "\\EXISTING"})
      .Call("JsonGet", {"native", "/path"})
      .Call("CanonicalPath", {w + "\\nothere"})
      .Call("JsonCount", {"native", ""})
      .Call("CommonData")
      .Call("JsonGet", {"native", "/path"})
      .Call("SecureDirectory", {w + "\\Existing", "AU"})
      .Call("Inventory", {w + "\\Existing"})
      .Call("Close")
      .Call("Inventory", {w + "\\Existing"});
  const auto r = RunCalls(s, 17);
  EXPECT_EQ(r[0], (Line{"SecureDirectory", "Create protected directory failed (Windows 3)"}));
  for (int i : {1, 2, 3})
    EXPECT_EQ(r[i], (Line{"SecureDirectory", "Invalid protected directory trustee"})) << i;
  EXPECT_EQ(r[4], (Line{"CheckProtectedDirectory", "Invalid protected directory trustee"}));
  EXPECT_EQ(r[5], (Line{"CheckProtectedDirectory", "Inspect path failed (Windows 2)"}));
  // An ordinary directory does not carry the protected access list.
  EXPECT_EQ(r[6], (Line{"CheckProtectedDirectory", "Protected directory ACL or owner mismatch"}));
  // CanonicalPath gives its answer through the tree native, at /path, with the letter case of the
  // directory on disk. When it fails the tree is empty, so JsonCount gives 0 and the earlier path
  // is not read again.
  EXPECT_EQ(r[7], (Line{"CanonicalPath", ""}));
  EXPECT_EQ(r[8], (Line{"JsonGet", "", w + "\\Existing", "string"}));
  EXPECT_EQ(r[9], (Line{"CanonicalPath", "Inspect path failed (Windows 2)"}));
  EXPECT_EQ(r[10], (Line{"JsonCount", "", "0"}));
  EXPECT_EQ(r[12], (Line{"JsonGet", "", "C:\\ProgramData", "string"}));
  // An existing directory keeps its own access list (Wine keeps none, so it never matches) and
  // stays pinned with its guard files until Close.
  EXPECT_EQ(r[13], (Line{"SecureDirectory", "Protected directory ACL or owner mismatch"}));
  // Inventory opens the files of the tree and cannot open the guard; after Close the same call
  // succeeds.
  EXPECT_TRUE(r[14][1].starts_with("Open file failed (Windows ")) << r[14][1];
  EXPECT_EQ(r[16], (Line{"Inventory", ""}));
  EXPECT_EQ(CountGuards(dir.unix_path / "Existing"), 0u);
  EXPECT_FALSE(fs::exists(dir.unix_path / "missing"));
}

TEST(WineFiles, HashVerifyAndInventory) {
  const auto dir = FreshDirectory("hashing");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "tree" / "sub");
  WriteFile(dir.unix_path / "empty.bin", "");
  WriteFile(dir.unix_path / "abc.txt", "abc");
  WriteFile(dir.unix_path / "tree" / "top.txt", "abc");
  WriteFile(dir.unix_path / "tree" / "sub" / "file.txt", "");
  fs::create_directories(dir.unix_path / "linked" / "target");
  fs::create_symlink("target", dir.unix_path / "linked" / "junction");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  HostScript s;
  // The tree native holds the result of the last command that filled it, so it must be read before
  // the next one. That is why JsonCopy puts the inventory aside as saved: the Inventory of a
  // missing directory that follows makes native empty.
  s.Call("Hash", {w + "\\empty.bin"})
      .Call("JsonGet", {"native", "/sha256"})
      .Call("JsonGet", {"native", "/size"})
      .Call("Hash", {w + "\\tree"})
      .Call("JsonCount", {"native", ""})
      .Call("Verify", {w + "\\abc.txt", abc, "3"})
      .Call("Verify", {w + "\\abc.txt", upper, "3"})
      .Call("Verify", {w + "\\abc.txt", abc, "3abc"})
      .Call("Verify", {w + "\\abc.txt", abc, "4"})
      .Call("Verify", {w + "\\missing.txt", abc, "3"})
      .Call("ValidDigest", {abc})
      .Call("ValidDigest", {upper})
      .Call("ValidDigest", {abc.substr(1)})
      .Call("Inventory", {w + "\\tree"})
      .Call("JsonCopy", {"saved", "", "native", ""})
      .Call("JsonCount", {"saved", ""})
      .Call("Inventory", {w + "\\nothing"})
      .Call("JsonCount", {"native", ""})
      .Call("Inventory", {w + "\\linked"})
      .Call("Inventory", {w + "\\abc.txt"})
      .Call("JsonSave", {"saved", w + "\\inventory.json"});
  const auto r = RunCalls(s, 21);
  EXPECT_EQ(r[0], (Line{"Hash", ""}));
  EXPECT_EQ(r[1], (Line{"JsonGet", "", kEmptySha, "string"}));
  // The type is number and not integer, because this number was made by the command and has no
  // literal; 10 read from JSON text would be called integer.
  EXPECT_EQ(r[2], (Line{"JsonGet", "", "0", "number"}));
  // A directory cannot be hashed, and the failure clears what the Hash before it had left.
  EXPECT_EQ(r[3], (Line{"Hash", "Open file failed (Windows 5)"}));
  EXPECT_EQ(r[4], (Line{"JsonCount", "", "0"}));
  EXPECT_EQ(r[5], (Line{"Verify", ""}));
  // The digest is compared as lower-case text, so the same digest in capitals is a mismatch.
  EXPECT_EQ(r[6], (Line{"Verify", "Payload size or SHA-256 mismatch"}));
  // The size is read leniently: 3abc counts as 3.
  EXPECT_EQ(r[7], (Line{"Verify", ""}));
  EXPECT_EQ(r[8], (Line{"Verify", "Payload size or SHA-256 mismatch"}));
  EXPECT_EQ(r[9], (Line{"Verify", "Open file failed (Windows 2)"}));
  EXPECT_EQ(r[10], (Line{"ValidDigest", ""}));
  EXPECT_EQ(r[11], (Line{"ValidDigest", "Invalid SHA-256 digest"}));
  EXPECT_EQ(r[12], (Line{"ValidDigest", "Invalid SHA-256 digest"}));
  EXPECT_EQ(r[13], (Line{"Inventory", ""}));
  // Two files; the directory sub is walked through but gets no entry.
  EXPECT_EQ(r[15], (Line{"JsonCount", "", "2"}));
  // A missing directory is an empty inventory, not an error, whereas a plain file in its place is
  // refused below.
  EXPECT_EQ(r[16], (Line{"Inventory", ""}));
  EXPECT_EQ(r[17], (Line{"JsonCount", "", "0"}));
  EXPECT_EQ(r[18], (Line{"Inventory", "Reparse point in file tree"}));
  EXPECT_EQ(r[19], (Line{"Inventory", "Invalid directory handle"}));
  const std::string saved = ReadFile(dir.unix_path / "inventory.json");
  // Paths are relative to the root of the inventory, and the backslash is escaped in JSON. The two
  // entries are looked for separately, so the order in which the directory is read does not
  // matter.
  EXPECT_NE(saved.find("\"path\":\t\"sub\\\\file.txt\",\r\n\t\t\"sha256\":\t\"" +
                       std::string(kEmptySha) + "\",\r\n\t\t\"size\":\t0"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"path\":\t\"top.txt\",\r\n\t\t\"sha256\":\t\"" + abc +
                       "\",\r\n\t\t\"size\":\t3"),
            std::string::npos)
      << saved;
}

// Windows opens "x." as "x" and "nul" as its device: such entries would be hashed as
// something else, so the inventory refuses them as the removals do.
TEST(WineFiles, InventoryRefusesNamesThatWindowsRewrites) {
  const auto dir = FreshDirectory("inventory-names");
  for (const char* name : {"dots", "device", "plain"}) {
    fs::create_directories(dir.unix_path / name);
    WriteFile(dir.unix_path / name / "x", "abc");
  }
  // The neighbour x holds other bytes: opened as x, this file would be listed with the digest of
  // abc.
  WriteFile(dir.unix_path / "dots" / "x.", "other");
  WriteFile(dir.unix_path / "device" / "nul", "data");
  // A dot inside a name is no obstacle, so the tree has two files, x and x.d\y.txt.
  fs::create_directories(dir.unix_path / "plain" / "x.d");
  WriteFile(dir.unix_path / "plain" / "x.d" / "y.txt", "");
  HostScript s;
  s.Call("Inventory", {dir.windows_path + "\\dots"})
      .Call("Inventory", {dir.windows_path + "\\device"})
      .Call("Inventory", {dir.windows_path + "\\plain"})
      .Call("JsonCount", {"native", ""});
  const auto r = RunCalls(s, 4);
  EXPECT_EQ(r[0], (Line{"Inventory", kPlain}));
  EXPECT_EQ(r[1], (Line{"Inventory", kPlain}));
  EXPECT_EQ(r[2], (Line{"Inventory", ""}));
  EXPECT_EQ(r[3], (Line{"JsonCount", "", "2"}));
}

TEST(WineFiles, HashLimitIsTwoGibibytes) {
  const auto dir = FreshDirectory("hash-limit");
  // Sparse files: nothing is written to disk.
  WriteFile(dir.unix_path / "exact.bin", "");
  // 2147483648 bytes are 2^31, the last size accepted; over.bin has one byte more.
  fs::resize_file(dir.unix_path / "exact.bin", 2147483648ULL);
  WriteFile(dir.unix_path / "over.bin", "");
  fs::resize_file(dir.unix_path / "over.bin", 2147483649ULL);
  HostScript s;
  s.Call("Hash", {dir.windows_path + "\\exact.bin"})
      .Call("JsonGet", {"native", "/size"})
      .Call("Hash", {dir.windows_path + "\\over.bin"})
      .Call("JsonCount", {"native", ""});
  const auto r = RunCalls(s, 4);
  EXPECT_EQ(r[0], (Line{"Hash", ""}));
  EXPECT_EQ(r[1], (Line{"JsonGet", "", "2147483648", "number"}));
  EXPECT_EQ(r[2], (Line{"Hash", "SHA-256 failed or file exceeds 2 GiB"}));
  EXPECT_EQ(r[3], (Line{"JsonCount", "", "0"}));
  std::error_code ec;
  fs::remove_all(dir.unix_path, ec);
}

TEST(WineFiles, InventoryLimits) {
  const auto dir = FreshDirectory("inventory-limits");
  fs::create_directories(dir.unix_path / "many");
  // The bound is inclusive: this makes 20001 files, one more than an inventory holds.
  for (int i = 0; i <= 20000; ++i)
    WriteFile(dir.unix_path / "many" / ("f" + std::to_string(i)), "");
  fs::path deep = dir.unix_path / "deep";
  for (int i = 0; i < 33; ++i) deep /= "d";
  fs::create_directories(deep);
  HostScript s;
  s.Call("Inventory", {dir.windows_path + "\\many"})
      .Call("JsonCount", {"native", ""})
      .Call("Inventory", {dir.windows_path + "\\deep"});
  const auto r = RunCalls(s, 3);
  EXPECT_EQ(r[0], (Line{"Inventory", "File tree exceeds limits"}));
  // Unlike a failed Hash, the refused inventory leaves the 20000 entries it had gathered, so the
  // error text and not the count tells whether the list is whole.
  EXPECT_EQ(r[1], (Line{"JsonCount", "", "20000"}));
  EXPECT_EQ(r[2], (Line{"Inventory", "Tree exceeds limits"}));
}

TEST(WineFiles, CopyMoveAndRemove) {
  const auto dir = FreshDirectory("copy-move");
  const std::string w = dir.windows_path;
  const fs::path u = dir.unix_path;
  fs::create_directories(u / "dest");
  WriteFile(u / "source.txt", "new content");
  WriteFile(u / "readonly.txt", "read-only source");
  // Without write permission on the Linux side Wine shows the file as read-only, which the
  // attributes step reads from its copy at the end.
  fs::permissions(u / "readonly.txt",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  WriteFile(u / "dest" / "target.txt", "old");
  fs::create_directories(u / "dest" / "a-directory");
  WriteFile(u / "move-me.txt", "moved");
  fs::create_directories(u / "tree" / "a" / "b");
  WriteFile(u / "tree" / "a" / "b" / "f.txt", "x");
  fs::create_directories(u / "elsewhere");
  WriteFile(u / "elsewhere" / "keep.txt", "keep");
  fs::create_directories(u / "linked");
  // The link leads out of the tree to a directory whose file must survive the refused RemoveTree.
  fs::create_symlink("../elsewhere", u / "linked" / "junction");
  fs::create_directories(u / "owned" / "sub");
  WriteFile(u / "owned" / "own.txt", "own");
  WriteFile(u / "owned" / "sub" / "own.txt", "own");
  HostScript s;
  // The order matters. CopyFile first replaces target.txt, then MoveFile replaces it again, so its
  // last content is that of move-me.txt. The second RemoveTree finds nothing left, and the last
  // copy aims at an existing directory, so it gets as far as its final move before it fails.
  s.Call("CopyFile", {w + "\\source.txt", w + "\\dest\\target.txt"})
      .Call("CopyFile", {w + "\\readonly.txt", w + "\\dest\\from-readonly.txt"})
      .Call("CopyFile", {w + "\\missing.txt", w + "\\dest\\x.txt"})
      .Call("CopyFile", {w + "\\source.txt", w + "\\nodir\\x.txt"})
      .Call("MoveFile", {w + "\\move-me.txt", w + "\\dest\\target.txt"})
      .Call("MoveFile", {w + "\\gone.txt", w + "\\dest\\target.txt"})
      .Call("RemoveFile", {w + "\\nothing.txt"})
      .Call("RemoveFile", {w + "\\tree"})
      .Call("RemoveFile", {w + "\\readonly.txt"})
      .Call("RemoveTree", {w + "\\linked"})
      .Call("RemoveOwnedTree", {w + "\\owned"})
      .Call("RemoveOwnedTree", {"C:\\"})
      .Call("RemoveOwnedTree", {"C:\\Data"})
      .Call("RemoveOwnedTree", {w + "\\not-there"})
      .Call("RemoveTree", {w + "\\tree"})
      .Call("RemoveTree", {w + "\\tree"})
      .Call("CopyFile", {w + "\\readonly.txt", w + "\\dest\\a-directory"})
      .Raw({"attributes", w + "\\dest\\from-readonly.txt"});
  const auto r = RunCalls(s, 18);
  EXPECT_EQ(r[0], (Line{"CopyFile", ""}));
  EXPECT_EQ(r[1], (Line{"CopyFile", ""}));
  EXPECT_EQ(r[2], (Line{"CopyFile", "Inspect path failed (Windows 2)"}));
  EXPECT_EQ(r[3], (Line{"CopyFile", "Copy file failed (Windows 3)"}));
  EXPECT_EQ(r[4], (Line{"MoveFile", ""}));
  EXPECT_EQ(r[5], (Line{"MoveFile", "Inspect path failed (Windows 2)"}));
  // Removing what is not there counts as success, and the same holds for both tree removals, so a
  // caller may repeat a removal.
  EXPECT_EQ(r[6], (Line{"RemoveFile", ""}));
  EXPECT_EQ(r[7], (Line{"RemoveFile", "Expected a file"}));
  // A read-only file is not deleted, and it is still there at the end.
  EXPECT_EQ(r[8], (Line{"RemoveFile", "Delete file failed (Windows 5)"}));
  EXPECT_EQ(r[9], (Line{"RemoveTree", "Reparse points are not allowed"}));
  EXPECT_EQ(r[10], (Line{"RemoveOwnedTree", ""}));
  EXPECT_EQ(r[11], (Line{"RemoveOwnedTree", "Refusing to delete a volume root"}));
  EXPECT_EQ(r[12], (Line{"RemoveOwnedTree", "Refusing to delete a volume root"}));
  EXPECT_EQ(r[13], (Line{"RemoveOwnedTree", ""}));
  EXPECT_EQ(r[14], (Line{"RemoveTree", ""}));
  EXPECT_EQ(r[15], (Line{"RemoveTree", ""}));
  // The final move fails; the temporary copy of a read-only source must still go.
  EXPECT_TRUE(r[16][1].starts_with("Replace file failed (Windows ")) << r[16][1];
  EXPECT_EQ(ReadFile(u / "dest" / "target.txt"), "moved");
  EXPECT_EQ(ReadFile(u / "dest" / "from-readonly.txt"), "read-only source");
  // The copy is read-only like its source, as the system's own copy makes it, and not hidden
  // like the temporary ".lumrik-copy-" name it came through.
  EXPECT_EQ(fs::status(u / "dest" / "from-readonly.txt").permissions() & fs::perms::owner_write,
            fs::perms::none);
  ASSERT_EQ(r[17].size(), 2u);
  const unsigned long attributes = std::stoul(r[17][1], nullptr, 16);
  EXPECT_EQ(attributes & 0x1, 0x1u) << r[17][1];  // FILE_ATTRIBUTE_READONLY
  EXPECT_EQ(attributes & 0x2, 0x0u) << r[17][1];  // FILE_ATTRIBUTE_HIDDEN
  EXPECT_FALSE(fs::exists(u / "move-me.txt"));
  EXPECT_TRUE(fs::exists(u / "readonly.txt"));
  EXPECT_EQ(CountGuards(u / "dest"), 0u);
  // The tree with a link was refused and its link's target left alone.
  EXPECT_FALSE(fs::exists(u / "owned"));
  EXPECT_TRUE(fs::is_symlink(u / "linked" / "junction"));
  EXPECT_EQ(ReadFile(u / "elsewhere" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(u / "tree"));
}

// As deep as the path limit allows, on a worker thread (Wine gives it 1 MiB of stack): a
// removal that kept its buffers on the stack would overflow here.
TEST(WineFiles, DeepTreesAreRemovedOnAWorkerThread) {
  const auto dir = FreshDirectory("deep-removal");
  fs::path deep = dir.unix_path / "deep";
  std::string windows = dir.windows_path + "\\deep";
  // Starts at 33 characters and adds 2 per level while the result stays under 990, so it stops at
  // 989, 478 levels below deep. The file name with its separator adds 9 and gives 998, within the
  // path limit of 999.
  while (windows.size() + 2 < 1000 - 10) {
    deep /= "d";
    windows += "\\d";
  }
  fs::create_directories(deep);
  WriteFile(deep / "leaf.txt", "leaf");
  HostScript s;
  s.Thread("RemoveTree", {dir.windows_path + "\\deep"});
  const auto r = RunCalls(s, 1);
  EXPECT_EQ(r[0], (Line{"RemoveTree", ""}));
  EXPECT_FALSE(fs::exists(dir.unix_path / "deep"));
}

TEST(WineMachine, MaintenanceLock) {
  const auto dir = FreshDirectory("lock");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "Install");
  // A second installer process: same directory written differently, and another scope.
  HostScript other;
  // INSTALL is the directory Install in another case. Each Lock is followed by Close, so that the
  // second attempt starts without a lock of this process even where the first succeeds.
  other.Call("Lock", {"install", w + "\\INSTALL"})
      .Call("Close")
      .Call("Lock", {"uninstall", w + "\\Install"})
      .Call("Close");
  const auto other_path = dir.unix_path / "other.txt";
  WriteFile(other_path, other.Text());
  HostScript s;
  s.Call("Lock", {"install", w + "\\missing"})
      .Call("Lock", {"install", w + "\\Install"})
      .Call("Lock", {"install", w + "\\Install"})
      .Raw({"child", ZPath(other_path)})
      .Call("Close")
      .Raw({"child", ZPath(other_path)})
      .Call("Lock", {"install", w + "\\Install"})
      .Call("Close");
  // Each child step gives the four lines of the other script and then its own, five in all: 3 + 5
  // + 1 + 5 + 1 + 1 = 16. So r[3] to r[7] belong to the first child and r[9] to r[13] to the
  // second.
  const auto r = RunCalls(s, 16);
  // The directory must exist, because the name of the lock is made from its canonical path.
  EXPECT_EQ(r[0], (Line{"Lock", "Inspect path failed (Windows 2)"}));
  EXPECT_EQ(r[1], (Line{"Lock", ""}));
  // Within one process a second Lock has a message of its own, different from the one for another
  // process.
  EXPECT_EQ(r[2], (Line{"Lock", "Maintenance lock already held"}));
  // The other process: the same directory written in another case shares the mutex; another
  // scope has a mutex of its own.
  EXPECT_EQ(r[3], (Line{"Lock", "Another installation, update or uninstall is active"}));
  EXPECT_EQ(r[5], (Line{"Lock", ""}));
  EXPECT_EQ(r[7], (Line{"child", "0"}));
  EXPECT_EQ(r[8], (Line{"Close", ""}));
  // After Close the other process gets the lock. It has closed it again when the child step ends,
  // so the first process can take it once more.
  EXPECT_EQ(r[9], (Line{"Lock", ""}));
  EXPECT_EQ(r[11], (Line{"Lock", ""}));
  EXPECT_EQ(r[14], (Line{"Lock", ""}));
  EXPECT_EQ(r[15], (Line{"Close", ""}));
}

// The digest of the scope, a zero byte and the lower-cased canonical path.
std::string MaintenanceMutexName(const std::string& scope, const std::string& lowered_path) {
  // The zero byte keeps scope and path apart, and input.size() counts it, so it is part of what is
  // hashed.
  const std::string input = scope + '\0' + lowered_path;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string name = "Global\\Lumrik.Maintenance.";
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

TEST(WineMachine, MaintenanceMutexName) {
  const auto dir = FreshDirectory("lock-name");
  fs::create_directories(dir.unix_path / "Install");
  // The expected name is worked out from the lower-cased path, while Lock is given capitals, so
  // the two agree only if Lock brings the path to the same form. After Close no handle is left and
  // the mutex is gone.
  const std::string name = MaintenanceMutexName("install", "c:\\lumrik-tests\\lock-name\\install");
  HostScript s;
  s.Call("Lock", {"install", "C:\\LUMRIK-TESTS\\lock-name\\INSTALL"})
      .Raw({"mutex", name})
      .Call("Close")
      .Raw({"mutex", name});
  const auto r = RunCalls(s, 4);
  EXPECT_EQ(r[0], (Line{"Lock", ""}));
  EXPECT_EQ(r[1], (Line{"mutex", "open"}));
  EXPECT_EQ(r[3], (Line{"mutex", "missing"}));
}

TEST(WineMachine, LockTakenOnOneThreadIsHeldAndReleasedFromAnother) {
  const auto dir = FreshDirectory("lock-threads");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "Install");
  HostScript probe;
  probe.Call("Lock", {"install", w + "\\Install"}).Call("Close");
  const auto probe_path = dir.unix_path / "probe.txt";
  WriteFile(probe_path, probe.Text());
  // The thread that called Lock ends at once, as an installer's init callback thread would.
  HostScript s;
  // On Windows a mutex belongs to the thread that took it and is abandoned when that thread ends,
  // which would let the probe have it. The refusal in r[1] shows that the lock outlives the
  // calling thread, and r[5] that Close on yet another thread releases it.
  s.Thread("Lock", {"install", w + "\\Install"})
      .Raw({"child", ZPath(probe_path)})
      .Thread("Close")
      .Raw({"child", ZPath(probe_path)});
  const auto r = RunCalls(s, 8);
  EXPECT_EQ(r[0], (Line{"Lock", ""}));
  EXPECT_EQ(r[1], (Line{"Lock", "Another installation, update or uninstall is active"}));
  EXPECT_EQ(r[4], (Line{"Close", ""}));
  EXPECT_EQ(r[5], (Line{"Lock", ""}));
}

TEST(WineMachine, UserEventsAndValues) {
  HostScript s;
  // The event step makes the event and prints nothing, so r[0] is the first SignalEvent;
  // eventstate then shows that it was set.
  s.Raw({"event", "Local\\Lumrik-Test.Launcher.Instance"})
      .Call("SignalEvent", {"Local\\Lumrik-Test.Launcher.Instance"})
      .Raw({"eventstate", "Local\\Lumrik-Test.Launcher.Instance"})
      .Call("SignalEvent", {"Local\\Lumrik.NoSuchLauncher.Instance"})
      .Call("IsElevated")
      .Call("InitUser")
      .Call("JsonSave", {"native", "Z:\\dev\\null"})
      .Call("JsonGet", {"native", "/sid"})
      .Call("JsonGet", {"native", "/session_id"})
      .Call("JsonCount", {"native", ""})
      .Call("NewID")
      .Call("Now");
  const auto r = RunCalls(s, 11);
  EXPECT_EQ(r[0], (Line{"SignalEvent", ""}));
  EXPECT_EQ(r[1], (Line{"eventstate", "set"}));
  // Signalling an event that nobody has made is not an error.
  EXPECT_EQ(r[2], (Line{"SignalEvent", ""}));
  ASSERT_EQ(r[3].size(), 3u);
  EXPECT_EQ(r[3][1], "");
  // Either answer is right, as it depends on the account that runs the test; only the form is
  // checked.
  EXPECT_TRUE(r[3][2] == "true" || r[3][2] == "false");
  EXPECT_EQ(r[4], (Line{"InitUser", ""}));
  EXPECT_TRUE(r[6][2].starts_with("S-1-5-")) << r[6][2];
  EXPECT_EQ(r[7][3], "number");
  EXPECT_EQ(r[8], (Line{"JsonCount", "", "5"}));
  ASSERT_EQ(r[9].size(), 3u);
  EXPECT_EQ(r[9][1], "");
  EXPECT_EQ(r[9][2].size(), 32u);
  EXPECT_EQ(r[9][2].find_first_not_of("0123456789abcdef"), std::string::npos) << r[9][2];
  ASSERT_EQ(r[10].size(), 3u);
  // 2026-01-02T03:04:05Z, for example, has 20 characters, with the first hyphen at 4, the T at 10
  // and the Z at the end.
  EXPECT_EQ(r[10][2].size(), 20u);
  EXPECT_EQ(r[10][2][4], '-');
  EXPECT_EQ(r[10][2][10], 'T');
  EXPECT_EQ(r[10][2].back(), 'Z');
}

TEST(WineMachine, RangesIdsAndSpace) {
  const auto dir = FreshDirectory("values");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The value is read strictly and the two limits leniently. So " -3" lies between -5 and 0, since
  // abc counts as 0, and 1 lies between 0 and 1, while 5x and an empty value are refused. The long
  // row of nines overflows: as an upper limit it is clamped, but as a value it is not accepted.
  const std::vector<Case> ranges = {
      {{"5", "1", "10"}, ""},
      {{" -3", "-5", "abc"}, ""},
      {{"5x", "1", "10"}, "Integer outside allowed range"},
      {{"", "1", "10"}, "Integer outside allowed range"},
      {{"99999999999999999999", "0", "99999999999999999999"}, "Integer outside allowed range"},
      {{"11", "1", "10"}, "Integer outside allowed range"},
      {{"1", "abc", "1"}, ""},
  };
  HostScript s;
  for (const Case& c : ranges) s.Call("IntegerRange", c.args);
  s.Call("ValidID", {"0123456789abcdef0123456789abcdef"})
      .Call("ValidID", {"0123456789ABCDEF0123456789abcdef"})
      .Call("Space", {dir.windows_path, "1024"})
      .Call("Space", {dir.windows_path, "-1"})
      .Call("Space", {dir.windows_path + "\\not\\yet\\made", "1024"})
      .Call("Space", {"Q:\\nowhere", "1"});
  const auto r = RunCalls(s, ranges.size() + 6);
  for (std::size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(r[i], (Line{"IntegerRange", ranges[i].error})) << i;
  const std::size_t k = ranges.size();
  EXPECT_EQ(r[k], (Line{"ValidID", ""}));
  EXPECT_EQ(r[k + 1], (Line{"ValidID", "Invalid installation ID"}));
  EXPECT_EQ(r[k + 2], (Line{"Space", ""}));
  // A negative amount and a drive that does not exist get the same refusal as a full disk, while
  // directories not yet made are no obstacle to asking about their drive.
  EXPECT_EQ(r[k + 3], (Line{"Space", "Not enough free disk space"}));
  EXPECT_EQ(r[k + 4], (Line{"Space", ""}));
  EXPECT_EQ(r[k + 5], (Line{"Space", "Not enough free disk space"}));
}

TEST(WineMachine, CheckProcessesLooksAtTheImageDirectory) {
  const auto dir = FreshDirectory("processes");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "Lumrik-Test" / "Chrome-bin");
  fs::create_directories(dir.unix_path / "Lumrik" / "Chrome-bin");
  HostScript s;
  // copyself puts a program under the name chrome.exe in each directory, so that a process with
  // that image name can run. spawn is given the name of an event made the step before, and release
  // with that name ends the process.
  s.Raw({"copyself", w + "\\Lumrik-Test\\Chrome-bin\\chrome.exe"})
      .Raw({"copyself", w + "\\Lumrik\\Chrome-bin\\chrome.exe"})
      .Raw({"event", "lumrik-test-processes-1"})
      .Raw({"spawn", w + "\\Lumrik-Test\\Chrome-bin\\chrome.exe", "lumrik-test-processes-1"})
      .Call("CheckProcesses", {w + "\\Lumrik", w + "\\Other"})
      .Raw({"release", "lumrik-test-processes-1"})
      .Raw({"event", "lumrik-test-processes-2"})
      .Raw({"spawn", w + "\\Lumrik\\Chrome-bin\\chrome.exe", "lumrik-test-processes-2"})
      .Call("CheckProcesses", {w + "\\Other", w + "\\lumrik"})
      .Call("CheckProcesses", {w + "\\Lumrik\\Chrome", w + "\\Other"})
      .Raw({"release", "lumrik-test-processes-2"})
      .Call("CheckProcesses", {w + "\\Lumrik", w + "\\Lumrik"});
  const auto r = RunCalls(s, 8);
  EXPECT_EQ(r[2], (Line{"spawn", "ok"}));
  // The process runs from Lumrik-Test, whose name begins with Lumrik but is another directory.
  EXPECT_EQ(r[3], (Line{"CheckProcesses", ""}));
  EXPECT_EQ(r[4], (Line{"spawn", "ok"}));
  // Found through the second directory, written in lower case; in the next check Lumrik\Chrome is
  // only the start of the name Chrome-bin and does not match.
  EXPECT_EQ(r[5], (Line{"CheckProcesses", "Client or browser processes are still running"}));
  EXPECT_EQ(r[6], (Line{"CheckProcesses", ""}));
  EXPECT_EQ(r[7], (Line{"CheckProcesses", ""}));
}

// A client runs from the directory however the installer writes it: the comparison is of
// final paths, so letter case, a trailing "\", "/" separators, ".." and a directory link all
// lead to the same directory.
TEST(WineMachine, CheckProcessesKnowsEverySpellingOfTheDirectory) {
  const auto dir = FreshDirectory("process-spellings");
  const std::string w = dir.windows_path;
  fs::create_directories(dir.unix_path / "Long Client Dir" / "Chrome-bin");
  fs::create_directories(dir.unix_path / "Long Client Dir-Test");
  fs::create_symlink("Long Client Dir", dir.unix_path / "alias");
  constexpr char kRunning[] = "Client or browser processes are still running";
  // The client runs from Chrome-bin inside Long Client Dir, so the spellings of that directory
  // find it, and so does the drive root above it. A name that only shares its beginning does not,
  // whether it exists, as Long Client Dir-Test, or not, as Long Client. An empty directory matches
  // nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {w + "\\Long Client Dir", kRunning},
      {w + "\\Long Client Dir\\", kRunning},
      {"C:/lumrik-tests/process-spellings/Long Client Dir", kRunning},
      {"C:/lumrik-tests/process-spellings/Long Client Dir/", kRunning},
      {w + "\\LONG CLIENT DIR\\Chrome-bin\\..", kRunning},
      {w + "\\alias", kRunning},
      {"C:\\", kRunning},
      {w + "\\Long Client Dir-Test", ""},
      {w + "\\Long Client", ""},
      {w + "\\Long Client Dir\\Chrome", ""},
      {"", ""},
  };
  HostScript s;
  s.Raw({"copyself", w + "\\Long Client Dir\\Chrome-bin\\chrome.exe"})
      .Raw({"event", "lumrik-test-spellings"})
      .Raw({"spawn", w + "\\Long Client Dir\\Chrome-bin\\chrome.exe", "lumrik-test-spellings"});
  // One running client serves the whole list. The directory goes in as the second argument, after
  // one from which nothing runs.
  for (const auto& c : cases) s.Call("CheckProcesses", {w + "\\Other", c.first});
  s.Raw({"release", "lumrik-test-spellings"});
  const auto r = RunCalls(s, cases.size() + 2);
  EXPECT_EQ(r[1], (Line{"spawn", "ok"}));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(r[i + 2], (Line{"CheckProcesses", cases[i].second})) << cases[i].first;
}

// Every command given nothing pushes its own refusal and leaves the disk alone.
TEST(WineFrame, EmptyArgumentsAreRefused) {
  // Relative and empty paths would resolve against the working directory.
  const auto dir = FreshDirectory("empty-arguments");
  // The expected line also fixes how many values a command pushes: JsonCount adds a 0 to its
  // error, and JsonQuote succeeds, as an empty text has the quoted form of two quotes. The
  // commands for protected directories check the trustee before the path, so that is the message
  // here.
  const std::vector<std::pair<std::string, Line>> cases = {
      {"JsonSet", {"JsonSet", "Invalid JSON tree name"}},
      {"JsonLoad", {"JsonLoad", "Invalid JSON tree name"}},
      {"JsonCount", {"JsonCount", "Invalid JSON tree name", "0"}},
      {"JsonCopy", {"JsonCopy", "Invalid JSON tree name"}},
      {"JsonSave", {"JsonSave", "Invalid JSON tree name"}},
      {"PinPath", {"PinPath", kPlain}},
      {"MakeDirectory", {"MakeDirectory", kPlain}},
      {"CheckProtectedDirectory",
       {"CheckProtectedDirectory", "Invalid protected directory trustee"}},
      {"SecureDirectory", {"SecureDirectory", "Invalid protected directory trustee"}},
      {"CanonicalPath", {"CanonicalPath", kPlain}},
      {"CheckRelativePath", {"CheckRelativePath", "Invalid relative component path"}},
      {"ValidDigest", {"ValidDigest", "Invalid SHA-256 digest"}},
      {"Inventory", {"Inventory", kPlain}},
      {"CopyFile", {"CopyFile", kPlain}},
      {"MoveFile", {"MoveFile", kPlain}},
      {"RemoveFile", {"RemoveFile", kPlain}},
      {"RemoveTree", {"RemoveTree", kPlain}},
      {"RemoveOwnedTree", {"RemoveOwnedTree", "Refusing to delete a volume root"}},
      {"Lock", {"Lock", kPlain}},
      {"IntegerRange", {"IntegerRange", "Integer outside allowed range"}},
      {"ValidID", {"ValidID", "Invalid installation ID"}},
      {"Space", {"Space", "Not enough free disk space"}},
      {"JsonQuote", {"JsonQuote", "", "\"\""}},
      {"Close", {"Close", ""}},
  };
  HostScript s;
  for (const auto& c : cases) s.Call(c.first);
  // Kept out of the table because only the beginning of their message is compared, as it ends in a
  // Windows code. Their lines come right after those of the table.
  s.Call("Hash").Call("Verify");
  // Relative paths are refused before anything is touched.
  fs::create_directories(dir.unix_path / "keep");
  // The file exists in the working directory, so a relative path would find it; the refusal cannot
  // come from a missing file.
  WriteFile(dir.unix_path / "keep" / "file.txt", "kept");
  const std::vector<std::pair<std::string, std::vector<std::string>>> relative = {
      {"MakeDirectory", {"made"}},
      {"RemoveTree", {"keep"}},
      {"RemoveFile", {"keep\\file.txt"}},
      {"RemoveOwnedTree", {"keep\\file.txt"}},
      {"CopyFile", {"keep\\file.txt", "copy.txt"}},
      {"MoveFile", {"keep\\file.txt", "moved.txt"}},
  };
  for (const auto& c : relative) s.Call(c.first, c.second);
  auto r = RunHost(s, dir.unix_path);
  ASSERT_EQ(r.size(), cases.size() + 2 + relative.size());
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const auto& line = r[cases.size() + 2 + i];
    EXPECT_EQ(line[0], relative[i].first);
    EXPECT_NE(line[1], "") << relative[i].first;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r[i], cases[i].second);
  EXPECT_TRUE(r[cases.size()][1].starts_with("Open file failed (Windows ")) << r[cases.size()][1];
  EXPECT_TRUE(r[cases.size() + 1][1].starts_with("Open file failed (Windows "))
      << r[cases.size() + 1][1];
  // What is on disk afterwards must be the fixture alone: made, copy.txt, moved.txt or a guard
  // file would show in this list. It is sorted because a directory is read in no fixed order.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir.unix_path)) {
    left.push_back(fs::relative(entry.path(), dir.unix_path).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "keep/file.txt"}));
}

}  // namespace
}  // namespace lumrik::native::testing

namespace lumrik::native::testing {
namespace {

// The real client: a Unicode installer built with makensis loads the DLL, takes the lock
// in its init callback and works with it in a section, and writes what the calls pushed.
// Silent, the installer runs its sections on the main thread; with an instfiles page they
// run on its worker thread, as in the installers users run. The section also asks a second
// process whether the installation is locked, before and after Close, and a third, which
// holds the mutex open meanwhile, whether Close released it.
struct NsisRun {
  std::string result;
  // Thread ids as text, from .onInit and from the section; they stay empty when threads.txt was
  // not written.
  std::string init_thread;
  std::string section_thread;
};

// Writes the probe, the holder and the NSIS script into a fresh directory, compiles the script
// with makensis and runs the installer under Wine. The installer leaves its findings in
// result.txt, probes.txt and threads.txt, and the holder in holder-out.txt. The probes and the
// holder are checked here; the result and the thread ids are returned for the caller to check.
NsisRun RunNsisClient(const std::string& name, bool with_pages) {
  const auto dir = FreshDirectory(name);
  fs::create_directories(dir.unix_path / "Install");
  const std::string install = dir.windows_path + "\\Install";
  HostScript probe;
  probe.Call("Lock", {"install", install}).Call("Close");
  WriteFile(dir.unix_path / "probe.txt", probe.Text());
  // A Windows command line, started from inside Wine by the installer, so it names no Wine loader.
  // Quotes guard against blanks in the paths, and the order is host, script, DLL, as in RunHost.
  const auto host_command = [&](const std::string& script_name) {
    return "\"" + ZPath(LUMRIK_NATIVE_HOST) + "\" \"" + ZPath(dir.unix_path / script_name) +
           "\" \"" + ZPath(LUMRIK_NATIVE_DLL) + "\"";
  };
  const std::string probe_command = host_command("probe.txt");
  // A process that holds a handle of the lock's mutex across Close, so that the mutex lives
  // on: Close must really release it, from whichever thread the section runs on.
  std::string lowered = install;
  // The name of the mutex is made from the lower-cased path. tolower needs a value in the range of
  // unsigned char, hence the inner cast.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The test's name is part of the event names, so the two client tests cannot wake each other's
  // holder.
  const std::string events = "lumrik-" + name;
  HostScript holder;
  // The order is a handshake. The holder opens the mutex and reports ready, so Close happens while
  // it has the handle; it waits for the installer's closed signal, and only then tries to take the
  // mutex, which works if Close released it. The done signal lets the installer go on to its
  // second probe. The output goes to a file because the installer does not collect it.
  holder.Raw({"output", dir.windows_path + "\\holder-out.txt"})
      .Raw({"holdmutex", MaintenanceMutexName("install", lowered)})
      .Raw({"setevent", events + "-ready"})
      .Raw({"waitevent", events + "-closed"})
      .Raw({"takemutex"})
      .Raw({"setevent", events + "-done"});
  WriteFile(dir.unix_path / "holder.txt", holder.Text());
  const std::string mode = with_pages
                               ? "Page instfiles\nAutoCloseWindow true\nShowInstDetails nevershow\n"
                               : "SilentInstall silent\n";
  // The three events are created before Exec starts the holder, so no signal can be missed; they
  // are manual-reset and start unset. The record set in .onInit is read in the section, so it must
  // outlive the init callback. Results are popped error first, so $3, $4 and $5 are the error, the
  // value and the type. nsExec leaves the exit code above the output, hence the Pop into $R0
  // before $R1 and $R2. The waits for the holder end after 60 seconds at the latest.
  const std::string script = "Unicode true\nName \"LumrikNativeClient\"\nOutFile \"" +
                             (dir.unix_path / "client.exe").string() +
                             "\"\nRequestExecutionLevel user\n" + mode +
                             "!addplugindir /x86-unicode \"" +
                             fs::path(LUMRIK_NATIVE_DLL).parent_path().string() + "\"\n" + R"(
Var Init
Function .onInit
  System::Call "kernel32::GetCurrentThreadId() i .r0"
  StrCpy $R9 $0
  LumrikNative::Lock "install" ")" +
                             install + R"("
  Pop $0
  LumrikNative::JsonSet "record" "" '{"id":12,"name":"Lumrik"}'
  Pop $1
  StrCpy $Init "lock=[$0] set=[$1]"
FunctionEnd
Section
  System::Call "kernel32::GetCurrentThreadId() i .r0"
  StrCpy $R8 $0
  LumrikNative::Lock "install" ")" +
                             install + R"("
  Pop $2
  LumrikNative::JsonGet "record" "/id"
  Pop $3
  Pop $4
  Pop $5
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w ")" +
                             events + R"(-ready") p .R3'
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w ")" +
                             events + R"(-closed") p .R4'
  System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w ")" +
                             events + R"(-done") p .R5'
  Exec ')" + host_command("holder.txt") +
                             R"('
  System::Call 'kernel32::WaitForSingleObject(p R3, i 60000) i .R6'
  nsExec::ExecToStack ')" + probe_command +
                             R"('
  Pop $R0
  Pop $R1
  LumrikNative::Close
  Pop $6
  System::Call 'kernel32::SetEvent(p R4)'
  System::Call 'kernel32::WaitForSingleObject(p R5, i 60000) i .R7'
  nsExec::ExecToStack ')" + probe_command +
                             R"('
  Pop $R0
  Pop $R2
  LumrikNative::Lock "install" ")" +
                             install + R"("
  Pop $7
  LumrikNative::Close
  Pop $8
  FileOpen $9 ")" + dir.windows_path +
                             R"(\result.txt" w
  FileWrite $9 "$Init again=[$2] get=[$3|$4|$5] close=[$6] relock=[$7] close=[$8]"
  FileClose $9
  FileOpen $9 ")" + dir.windows_path +
                             R"(\probes.txt" w
  FileWrite $9 "$R1|$R2"
  FileClose $9
  FileOpen $9 ")" + dir.windows_path +
                             R"(\threads.txt" w
  FileWrite $9 "$R9 $R8"
  FileClose $9
SectionEnd
)";
  WriteFile(dir.unix_path / "client.nsi", script);
  std::string output;
  EXPECT_EQ(RunProgram({LUMRIK_MAKENSIS, "-V2", (dir.unix_path / "client.nsi").string()}, &output),
            0)
      << output;
  std::vector<std::string> run;
  if (with_pages) {
    // A display of its own, and a bound: the installer closes itself when its sections end.
    // The Wine server that the other tests share has no display, so the installer gets a
    // desktop of its own, drawn by an explorer that has one.
    run = {"/usr/bin/timeout",
           "--kill-after=10",
           "180",
           LUMRIK_XVFB_RUN,
           "--auto-servernum",
           "--server-args=-screen 0 1024x768x24",
           LUMRIK_WINE,
           "explorer",
           "/desktop=LumrikNativeClient,1024x768",
           (dir.unix_path / "client.exe").string()};
  } else {
    run = {LUMRIK_WINE, (dir.unix_path / "client.exe").string(), "/S"};
  }
  EXPECT_EQ(RunProgram(run, &output), 0) << output;
  NsisRun out;
  out.result = ReadFile(dir.unix_path / "result.txt");
  const std::string threads = ReadFile(dir.unix_path / "threads.txt");
  const std::size_t blank = threads.find(' ');
  if (blank != std::string::npos) {
    out.init_thread = threads.substr(0, blank);
    out.section_thread = threads.substr(blank + 1);
  }
  const std::string probes = ReadFile(dir.unix_path / "probes.txt");
  // Before Close the other process finds the installation locked, after it free.
  EXPECT_NE(probes.find("Another installation, update or uninstall is active"), std::string::npos)
      << probes;
  // The bar separates the two probes, so these must be the first lines of the second one: Lock and
  // Close, both with an empty error.
  EXPECT_NE(probes.find("|Lock\t\nClose\t\n"), std::string::npos) << probes;
  // The sequence confirms the handshake: the holder opened the mutex before Close and could take
  // it afterwards.
  EXPECT_EQ(ReadFile(dir.unix_path / "holder-out.txt"),
            "holdmutex\topen\nsetevent\tok\nwaitevent\tset\ntakemutex\ttaken\nsetevent\tok\n");
  return out;
}

// Here again is the second Lock in the section, refused because the one from .onInit is still
// held; relock follows Close and succeeds. The get part shows the id from the record with its
// type.
constexpr char kNsisResult[] =
    "lock=[] set=[] again=[Maintenance lock already held] get=[|12|integer] close=[] "
    "relock=[] close=[]";

TEST(NsisClient, SilentInstallerCallsThePlugin) {
  const NsisRun run = RunNsisClient("nsis", false);
  EXPECT_EQ(run.result, kNsisResult);
  EXPECT_EQ(run.init_thread, run.section_thread);
}

TEST(NsisClient, InstallerWithPagesCallsThePluginFromItsWorkerThread) {
  if (std::string(LUMRIK_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run not found";
  const NsisRun run = RunNsisClient("nsis-pages", true);
  EXPECT_EQ(run.result, kNsisResult);
  EXPECT_FALSE(run.section_thread.empty());
  EXPECT_NE(run.init_thread, run.section_thread);
}

}  // namespace
}  // namespace lumrik::native::testing

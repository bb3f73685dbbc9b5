// Normalising a cookie document of about 16 MiB, and exporting 100,000 rows from a cookie
// database written the way the browser writes it. Both report records per second, the
// normalisation also MB/s (10^6 bytes). Each runs several repetitions: the machine may be
// shared, so read the median and the spread, not one run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/cookieexport.hpp"
#include "testing/cookiebrowser/browser_cookies.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumrik::cookiedoc::Clock;

// One key for both sides: the fixture protects its values with it and the export is given the same
// one.
constexpr std::string_view kKeyHex = "8f3a51c2d47e9b0614fa2c7d3e5b9a01";
// A fixed time instead of the system clock, so that results do not depend on the day of the run.
const Clock::time_point kNow = Clock::time_point(1767225600s);

// Builds a JSON array just under the size limit and stores the number of its records in the
// parameter.
std::string documentOfAbout16MiB(std::size_t& records) {
  std::string doc = "[";
  records = 0;
  while (doc.size() < lumrik::cookiedoc::MaximumJSONSize - 1024) {
    std::string n = std::to_string(records);
    // The number n makes each domain, name and top-level site distinct. Mixed case, dot segments
    // and an explicit port keep the input from being in its simplest form already.
    std::string r =
        R"({"domain":".Shop)" + n + R"(.Example.co.uk","name":"session_)" + n +
        R"(","path":"/account/./settings/../orders%2fview","value":"a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0)"
        R"(","hostOnly":false,"httpOnly":true,"secure":true,"session":false,"expirationDate":1800000000.25,)"
        R"("sameSite":"lax","storeId":"0","partitionKey":{"topLevelSite":"https://www.Top)" +
        n + R"(.example.com:443/x","hasCrossSiteAncestor":false}})";
    // The 2 stands for the comma and the closing bracket, so the finished document never exceeds
    // the limit. Records of a few hundred bytes end the loop through its condition first; this
    // check matters once a record grows past about 1 KiB.
    if (doc.size() + r.size() + 2 > lumrik::cookiedoc::MaximumJSONSize) break;
    if (records > 0) doc += ',';
    doc += r;
    ++records;
  }
  return doc + "]";
}

void BM_NormalizeForWrite16MiB(benchmark::State& state) {
  static std::size_t records = 0;
  // Built once, since the library calls this function repeatedly. It must follow records, which
  // its initialisation fills in.
  static const std::string doc = documentOfAbout16MiB(records);
  for (auto _ : state) {
    auto out = lumrik::cookiedoc::NormalizeForWrite(doc, kNow);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  // This flag multiplies the value by the iterations and divides by the measured time: 40,000
  // records in 10 iterations over 2 s give 200,000 records/s.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(doc.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NormalizeForWrite16MiB)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Owns a temporary directory with a cookie database of the given number of rows. Copying is
// deleted because the destructor of each copy would remove the same directory.
class ExportFixture {
 public:
  explicit ExportFixture(int rows) {
    std::string pattern = (fs::temp_directory_path() / "cookies-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    profile_ = dir_ / "Default";
    fs::create_directories(profile_ / "Network");
    sqlite3* db = nullptr;
    sqlite3_open((profile_ / "Network/Cookies").c_str(), &db);
    sqlite3_exec(db, cookiebrowser::kSchema, nullptr, nullptr, nullptr);
    // The BEGIN puts all inserts into one transaction, closed by the COMMIT below; otherwise
    // SQLite would commit each row on its own.
    sqlite3_exec(db, "INSERT INTO meta VALUES('version','24'); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO cookies(host_key, top_frame_site_key, name, value, encrypted_value, path, "
        "expires_utc, "
        "is_secure, is_httponly, is_persistent, samesite, source_scheme, source_port, "
        "has_cross_site_ancestor) VALUES(?, '', ?, '', ?, '/', ?, 1, 1, 1, 1, 2, 443, 0)",
        -1, &s, nullptr);
    auto key = cookiebrowser::KeyFromHex(kKeyHex);
    for (int i = 0; i < rows; ++i) {
      // Hosts repeat after 997 rows, about 100 cookies per host for 100,000 rows. Row 997 returns
      // to .host0.example but is named cookie_997, so no host and name pair occurs twice.
      std::string host = ".host" + std::to_string(i % 997) + ".example";
      std::string name = "cookie_" + std::to_string(i);
      std::string enc = cookiebrowser::Protect(key, "0123456789abcDEF", host,
                                               "value-" + std::to_string(i) + "-abcdefghij");
      // SQLite refuses new bindings on a statement that has been stepped until it is reset; on the
      // first pass this changes nothing.
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 3, enc.data(), static_cast<int>(enc.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 4, 13500000000000000LL);
      sqlite3_step(s);
    }
    // Finalized before the close, because sqlite3_close fails with SQLITE_BUSY while a prepared
    // statement remains.
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ExportFixture(const ExportFixture&) = delete;
  ExportFixture& operator=(const ExportFixture&) = delete;
  ~ExportFixture() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string profile() const { return profile_.string(); }

 private:
  fs::path dir_, profile_;
};

void BM_ExportCookies100k(benchmark::State& state) {
  constexpr int kRows = 100000;
  static const ExportFixture fixture(kRows);  // once for all repetitions
  // Parsed outside the loop, so the timing covers only the export.
  auto key = lumrik::profilesync::CookieValueKey::FromHex(kKeyHex);
  for (auto _ : state) {
    auto out = lumrik::profilesync::ExportCookies(fixture.profile(), kNow, *key);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExportCookies100k)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();

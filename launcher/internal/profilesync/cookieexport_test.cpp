/*
 * Exercises the cookie export against real SQLite databases built in temporary directories, from
 * whole profiles down to single helpers. A Row with usable defaults goes through
 * CookieDatabase::insert into the browser's schema, and exportOrError turns the outcome into one
 * string, either the document or "ERR " plus the error text, so that successes and refusals
 * compare alike. Time is pinned to kNow, and the key is the one built into the test binary, which
 * also protects the stored values. Where a test needs its rows flushed and the file released, an
 * inner scope closes the database before the export runs.
 */
#include "launcher/internal/profilesync/cookieexport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "launcher/internal/cookiedoc/cookiedoc.hpp"
#include "launcher/internal/profilesync/cookieexport_internal.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"
#include "testing/cookiebrowser/browser_cookies.hpp"

namespace lumrik::profilesync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

// A fixed time keeps the literals in the expected documents stable: 1767225700 below is this
// instant plus 100 seconds.
const Clock::time_point kNow = Clock::time_point(1767225600s);
// The same instant in the unit of the expires_utc column: 1767225600 * 1000000 + 11644473600000000
// = 13411699200000000.
const std::int64_t kNowMicros = 1767225600LL * 1000000 + kChromiumEpochOffsetMicros;

// The build's key, which the browser stand-in of the same build protects values with too.
CookieValueKey testKey() {
  auto key = BuiltInCookieValueKey();
  // Without this stop a build lacking the key would hand nullopt to the exports, and they would
  // fail with the "unavailable" refusal instead of saying how to configure the test build.
  if (!key)
    throw std::runtime_error(
        "this test build has no LUMRIK_COOKIE_VALUE_KEY: configure it with the dev preset or "
        "scripts/test.sh");
  return *key;
}
cookiebrowser::Key browserKey() { return testKey().Bytes(); }

// The IV is fixed, so the same host and value give the same stored text. The host takes part
// because its SHA-256 digest stands before the value in the plaintext; protecting for one host and
// storing under another must be refused.
std::string protect(std::string_view host, std::string_view value) {
  return cookiebrowser::Protect(browserKey(), "0123456789abcDEF", host, value);
}

// AES-128-CBC without padding, to store plaintexts whose padding is wrong on purpose.
std::string protectRaw(std::string_view plain) {
  // The input length has to be a multiple of 16, because with padding off OpenSSL cannot finish a
  // partial block. Both callers keep to that: 32 + 14 + 2 = 48 bytes and 5 + 11 = 16 bytes.
  auto key = browserKey();
  std::string iv = "0123456789abcDEF";
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // This has to come after the init call and before the final one; otherwise OpenSSL would append
  // a correct padding block and hide the wrong padding the caller put there.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // The buffer was made one block larger than the input as room for the cipher, so it is cut back
  // to the bytes written, n1 from the update and n2 from the final call.
  out.resize(static_cast<std::size_t>(n1 + n2));
  // Stored form of a value: the 16 IV characters in clear, then the Base64 of the ciphertext.
  return iv + cookiebrowser::Base64(out);
}

std::string sha256(std::string_view s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // The length is given explicitly because a raw digest may contain zero bytes, at which a plain C
  // string conversion would stop.
  return std::string(reinterpret_cast<const char*>(d), 32);
}

using Column =
    std::variant<std::monostate, std::int64_t, std::string>;  // NULL, integer, text or bytes

// A row of the browser's cookie table; every column can be set to anything, NULL included.
struct Row {
  // The defaults describe a row that exports without complaint, so a test changes just the column
  // it is about and can blame the outcome on that change.
  Column host_key = std::string("shop.test");
  Column name = std::string("sid");
  Column value = std::string();
  // Unset and NULL differ here: an unset optional lets insert protect "v" for the row's host,
  // while an optional holding an empty Column stores a real NULL.
  std::optional<Column> encrypted_value;  // protected value of "v" for host_key when unset
  Column path = std::string("/");
  // One hour after kNow, so the default persistent cookie has not expired when the export filters
  // on time.
  Column expires_utc = kNowMicros + 3600LL * 1000000;
  Column is_persistent = std::int64_t{1};
  Column is_secure = std::int64_t{1};
  Column is_httponly = std::int64_t{0};
  Column samesite = std::int64_t{1};
  Column top_frame_site_key = std::string();
  Column has_cross_site_ancestor = std::int64_t{0};
  Column source_scheme = std::int64_t{2};
  Column source_port = std::int64_t{443};
};

// The browser's cookie database of a profile directory, written the way the browser does.
class CookieDatabase {
 public:
  // The default version equals kCookieDatabaseVersion. Another number gives a database the export
  // refuses, and an empty string leaves the version row out of meta altogether.
  explicit CookieDatabase(const fs::path& profileDir, std::string version = "24") {
    fs::create_directories(profileDir / "Network");
    path_ = profileDir / "Network" / "Cookies";
    sqlite3_open(path_.c_str(), &db_);
    exec(cookiebrowser::kSchema);
    if (!version.empty()) exec("INSERT INTO meta VALUES('version', '" + version + "')");
  }
  ~CookieDatabase() { sqlite3_close(db_); }

  void insert(const Row& r) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO cookies(host_key, name, value, encrypted_value, path, "
                       "expires_utc, is_persistent, "
                       "is_secure, is_httponly, samesite, top_frame_site_key, "
                       "has_cross_site_ancestor, source_scheme, "
                       "source_port) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &s, nullptr);
    // The default needs host_key to hold text: std::get throws on a NULL or integer host, so a row
    // with such a host must set encrypted_value itself.
    Column enc = r.encrypted_value ? *r.encrypted_value
                                   : Column(protect(std::get<std::string>(r.host_key), "v"));
    // The order must match the column list of the INSERT, since position i is bound to parameter i
    // + 1. Positions 2 and 3, value and encrypted_value, also decide below what is bound as a
    // blob.
    const Column* cols[] = {&r.host_key,
                            &r.name,
                            &r.value,
                            &enc,
                            &r.path,
                            &r.expires_utc,
                            &r.is_persistent,
                            &r.is_secure,
                            &r.is_httponly,
                            &r.samesite,
                            &r.top_frame_site_key,
                            &r.has_cross_site_ancestor,
                            &r.source_scheme,
                            &r.source_port};
    for (int i = 0; i < 14; ++i) {
      if (auto* v = std::get_if<std::int64_t>(cols[i]))
        sqlite3_bind_int64(s, i + 1, *v);
      else if (auto* t = std::get_if<std::string>(cols[i]))
        // value and encrypted_value are stored as bytes, the rest as text.
        (i == 2 || i == 3)
            ? sqlite3_bind_blob(s, i + 1, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT)
            : sqlite3_bind_text(s, i + 1, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(s, i + 1);
    }
    // A non-fatal check, so that the statement is still finalized when the insert fails; an
    // unfinalized statement would keep sqlite3_close from closing the database.
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }
  void exec(const std::string& sql) {
    // A fatal assertion leaves just this function: the failure is recorded, but the calling test
    // carries on with its next statement.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
};

// The default argument is evaluated on each call that omits the key; passing std::nullopt
// explicitly plays a build without one.
std::string exportOrError(const fs::path& profileDir,
                          const std::optional<CookieValueKey>& key = testKey()) {
  auto r = ExportCookies(profileDir.string(), kNow, key);
  return r ? *r : "ERR " + r.error().Text();
}

// The database is closed at the inner brace, before the export opens the same file, and the
// directory lives until the result has been computed.
std::string oneRow(const Row& row) {
  TempDir t;
  {
    CookieDatabase db(t.path() / "Default");
    db.insert(row);
  }
  return exportOrError(t.path() / "Default");
}

// Sends a document through the whole cycle: publish it as an import, let the browser program write
// it into its database, export that database and compare. It covers a domain cookie with a
// fractional expiry, a session cookie with an empty value, and a partitioned cookie.
TEST(CookieExport, BrowserRoundTripOfAnImport) {
  TempDir t;
  // In the export's order: host_key, top-level site, cross-site flag, name, path.
  const std::string doc =
      R"([)"
      R"({"domain":".shop.test","expirationDate":1800000000.5,"hostOnly":false,"httpOnly":true,"name":"a","path":"/",)"
      R"("sameSite":"no_restriction","secure":true,"session":false,"storeId":"0","value":"x=1 \u00e9 \u003c"},)"
      R"({"domain":"shop.test","hostOnly":true,"httpOnly":false,"name":"b","path":"/a%20b","sameSite":"strict",)"
      R"("secure":false,"session":true,"storeId":"0","value":""},)"
      R"({"domain":"shop.test","expirationDate":1800000000,"hostOnly":true,"httpOnly":false,"name":"p","path":"/",)"
      R"("sameSite":"unspecified","secure":true,"session":false,"storeId":"0","value":"w",)"
      R"("partitionKey":{"topLevelSite":"https://top.test","hasCrossSiteAncestor":true}})"
      R"(])";
  auto published = PublishCookieImport(t.path().string(), doc, kNow);
  ASSERT_TRUE(published) << published.error().Text();
  const std::vector<std::string> env;
  // The program runs to its end before the export starts, so the import has been taken in and the
  // database written by then.
  ASSERT_EQ(testing::runProgram("cookie-browser", {"--user-data-dir=" + t.path().string()}, env),
            0);
  EXPECT_EQ(*InspectCookieImportState(t / "Default/Network"), CookieImportState::Consumed);

  auto exported = ExportCookies(t / "Default", kNow, testKey());
  ASSERT_TRUE(exported) << exported.error().Text();
  // The expectation is the input's own normal form at the same time, so the comparison does not
  // depend on how the literal spells its escapes. It does depend on record order, which is why the
  // document is written in the export's order.
  auto normalized = cookiedoc::NormalizeForRead(doc, kNow);
  EXPECT_EQ(*exported, *normalized);
  // What Finalize uploads passes the document rules unchanged.
  EXPECT_EQ(*cookiedoc::NormalizeForWrite(*exported, kNow), *exported);

  // An import the browser still owes, or refused, stops the export before the database.
  ASSERT_TRUE(PublishCookieImport(t.path().string(), "[]", kNow));
  // With --hold the program leaves the import unfinished. The export must then fail, because the
  // database does not yet hold the restored cookies and a document made from it would pass off the
  // older state as current.
  ASSERT_EQ(testing::runProgram("cookie-browser",
                                {"--user-data-dir=" + t.path().string(), "--hold"}, env),
            0);
  EXPECT_EQ(exportOrError(t.path() / "Default"),
            "ERR export cookies: browser did not finish importing restored cookies");
  // Clears away the held import, so that the next publish and run can reach the rejected state
  // instead of meeting the unfinished one again.
  fs::remove(t.path() / "Default/Network/Lumrik Cookies Sync.processing");
  ASSERT_TRUE(PublishCookieImport(t.path().string(), "[]", kNow));
  ASSERT_EQ(testing::runProgram("cookie-browser",
                                {"--user-data-dir=" + t.path().string(), "--reject"}, env),
            0);
  EXPECT_EQ(exportOrError(t.path() / "Default"),
            "ERR export cookies: browser rejected restored cookies");
}

// Each case stores one row that differs from the defaults in the point under test, then checks
// either the converted field or the exact refusal. The conversions come first, the refusals after
// them.
TEST(CookieExport, RowConversionAndRefusals) {
  struct Case {
    std::string name;
    Row row;
    std::string want;  // a fragment of the document, or the whole error text
  };
  // Returns a changed copy of the default row, which lets a case be written as one expression
  // inside the table.
  auto with = [](auto change) {
    Row r;
    change(r);
    return r;
  };
  // These databases hold a single row, so a refusal of it names row 1.
  const std::string row1 = "ERR export cookies: cookie row 1: ";
  // A whole second, 100 s after kNow. Adding 500000 microseconds must give 1767225700.5 and adding
  // 123 must give 1767225700.000123: trailing zeros are dropped, leading zeros of the fraction are
  // kept.
  const std::int64_t whole = kNowMicros + 100LL * 1000000;
  const std::vector<Case> cases = {
      {"half second", with([&](Row& r) { r.expires_utc = whole + 500000; }),
       R"("expirationDate":1767225700.5,)"},
      {"whole second", with([&](Row& r) { r.expires_utc = whole; }),
       R"("expirationDate":1767225700,)"},
      {"micros", with([&](Row& r) { r.expires_utc = whole + 123; }),
       R"("expirationDate":1767225700.000123,)"},
      {"session keeps no expiry", with([](Row& r) {
         // An expires_utc of 5 lies far before kNow, yet the row must be exported, because the
         // expiry filter does not apply to a row that is not persistent.
         r.is_persistent = std::int64_t{0};
         r.expires_utc = std::int64_t{5};
       }),
       R"("hostOnly":true,"httpOnly":false,"name":"sid","path":"/","sameSite":"lax","secure":true,"session":true,"storeId":"0","value":"v"})"},
      {"domain cookie", with([](Row& r) { r.host_key = std::string(".shop.test"); }),
       R"("domain":".shop.test","expirationDate")"},
      {"samesite 3", with([](Row& r) { r.samesite = std::int64_t{3}; }),
       R"("sameSite":"unspecified")"},
      {"samesite -1", with([](Row& r) { r.samesite = std::int64_t{-1}; }),
       R"("sameSite":"unspecified")"},
      {"samesite 0", with([](Row& r) { r.samesite = std::int64_t{0}; }),
       R"("sameSite":"no_restriction")"},
      {"partitioned", with([](Row& r) { r.top_frame_site_key = std::string("https://top.test"); }),
       R"("partitionKey":{"topLevelSite":"https://top.test","hasCrossSiteAncestor":false}})"},
      {"samesite 4", with([](Row& r) { r.samesite = std::int64_t{4}; }),
       row1 + "invalid SameSite value 4"},
      {"secure 2", with([](Row& r) { r.is_secure = std::int64_t{2}; }),
       row1 + "secure flag: invalid value 2"},
      {"persistent -1", with([](Row& r) { r.is_persistent = std::int64_t{-1}; }),
       row1 + "persistent flag: invalid value -1"},
      {"httponly 7", with([](Row& r) { r.is_httponly = std::int64_t{7}; }),
       row1 + "HTTP-only flag: invalid value 7"},
      {"ancestor 2", with([](Row& r) { r.has_cross_site_ancestor = std::int64_t{2}; }),
       row1 + "partition ancestor flag: invalid value 2"},
      {"plaintext", with([](Row& r) { r.value = std::string("clear"); }),
       row1 + "plaintext cookie value is present"},
      {"empty domain", with([](Row& r) {
         r.host_key = std::string();
         r.encrypted_value = protect("", "v");
       }),
       row1 + "domain is empty"},
      {"bad utf-8 name", with([](Row& r) { r.name = std::string("\xff"); }),
       row1 + "text field is not valid UTF-8"},
      {"null host", with([](Row& r) {
         // The protected value is set by hand because insert could not derive one from a NULL
         // host. The refusal comes from reading the column, before the value matters.
         r.host_key = std::monostate{};
         r.encrypted_value = protect("", "v");
       }),
       row1 + "read fields: column host_key: NULL cannot be read as text"},
      {"null flag", with([](Row& r) { r.is_secure = std::monostate{}; }),
       row1 + "read fields: column is_secure: NULL cannot be read as an integer"},
      {"null protected value", with([](Row& r) { r.encrypted_value = Column(); }),
       row1 + "encrypted value is too short"},
      {"16 bytes", with([](Row& r) { r.encrypted_value = std::string("0123456789abcdef"); }),
       row1 + "encrypted value is too short"},
      {"iv with dash", with([](Row& r) {
         // Only the last IV character changes: 15 good characters and a dash replace the first 16,
         // and substr(16) keeps the genuine payload, so the IV check alone can refuse the row.
         r.encrypted_value = "0123456789abcde-" + protect("shop.test", "v").substr(16);
       }),
       row1 + "encrypted value has an invalid IV"},
      {"20-byte payload", with([](Row& r) {
         // This is correct Base64, but it decodes to 20 bytes, which is not a whole number of
         // 16-byte cipher blocks.
         r.encrypted_value = "0123456789abcdef" + cookiebrowser::Base64(std::string(20, 'x'));
       }),
       row1 + "encrypted value has an invalid payload"},
      {"not base64",
       with([](Row& r) { r.encrypted_value = "0123456789abcdef" + std::string(24, '*'); }),
       row1 + "encrypted value has an invalid payload"},
      {"line break in payload", with([](Row& r) {
         std::string p = protect("shop.test", "v");
         // Base64 decoders often skip line breaks, and the remaining characters here are a genuine
         // payload. The export must insist on the exact encoding instead.
         r.encrypted_value = p.insert(p.size() - 4, "\n");
       }),
       row1 + "encrypted value has an invalid payload"},
      {"padding bits set", with([](Row& r) {
         // A 64-byte ciphertext ends in "==": four unused bits a lenient decoder ignores.
         std::string p = protect("shop.test", std::string(20, 'v'));
         // The digest and the value make 32 + 20 = 52 bytes, padded to 64.
         static const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         // The last character before "==". Its lowest four bits are zero in a proper encoding, so
         // setting one of them always changes the text but not the decoded bytes; a decoder that
         // ignored those bits would accept the row.
         char& last = p[p.size() - 3];
         last = alphabet[alphabet.find(last) | 1];
         r.encrypted_value = p;
       }),
       row1 + "encrypted value has an invalid payload"},
      {"other host", with([](Row& r) { r.encrypted_value = protect("evil.test", "v"); }),
       row1 + "decrypted value has an invalid domain hash"},
      {"bad padding", with([](Row& r) {
         // The plaintext is 32 + 14 + 2 = 48 bytes. Its last byte claims two padding bytes of
         // value 2, but the byte before it is 1, so checking the last byte alone would miss the
         // error.
         r.encrypted_value = protectRaw(sha256("shop.test") + std::string(14, 'v') + "\x01\x02");
       }),
       row1 + "encrypted value has invalid padding"},
      {"no hash",
       with([](Row& r) { r.encrypted_value = protectRaw("short" + std::string(11, '\x0b')); }),
       row1 + "decrypted value is missing its domain hash"},
      {"value not utf-8", with([](Row& r) { r.encrypted_value = protect("shop.test", "\xc3"); }),
       row1 + "decrypted value is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string got = oneRow(c.row);
    // Refusals are compared whole, so that an extra or missing part of the message fails the test;
    // document cases look for a fragment, since the rest of the record is not their subject.
    if (c.want.starts_with("ERR "))
      EXPECT_EQ(got, c.want) << c.name;
    else
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

// Checks which rows the time filter lets through and the order they come out in. Rows are inserted
// out of order, so the expected names cannot arise from table order.
TEST(CookieExport, QueryFiltersAndOrdersInTheDatabase) {
  TempDir t;
  CookieDatabase db(t.path() / "Default");
  auto row = [](std::string host, std::string name, std::int64_t persistent, std::int64_t expires,
                std::string site = "", std::int64_t port = 443) {
    Row r;
    r.host_key = host;
    r.name = name;
    r.is_persistent = persistent;
    r.expires_utc = expires;
    r.top_frame_site_key = site;
    r.source_port = port;
    return r;
  };
  // One microsecond past kNow is enough to stay; the next row expires exactly at kNow and is left
  // out, so the comparison is strict.
  db.insert(row("b.test", "late", 1, kNowMicros + 1));
  db.insert(row("b.test", "expired", 1, kNowMicros));
  // Not persistent, so its past expiry does not remove it.
  db.insert(row("a.test", "session", 0, kNowMicros - 1));
  db.insert(row("B.test", "upper", 0, 0));  // byte order: "B" sorts before "a"
  db.insert(row("a.test", "site", 0, 0, "https://z.test"));
  db.insert(row("a.test", "Session", 0, 0));
  // Meant as text, never as SQL: the query takes only the bound time.
  db.insert(row("x.test'; DROP TABLE cookies; --", "n", 0, 0));
  std::string out = exportOrError(t.path() / "Default");
  std::vector<std::string> names;
  for (std::size_t at = 0; (at = out.find("\"name\":\"", at)) != std::string::npos;) {
    // Skips the 8 characters of the marker, leaving the position at the start of the name, from
    // where the next search goes on.
    at += 8;
    names.push_back(out.substr(at, out.find('"', at) - at));
  }
  // Within a.test the unpartitioned rows precede the one with a site, and "Session" precedes
  // "session" because capital letters have the lower byte values.
  EXPECT_EQ(names, (std::vector<std::string>{"upper", "Session", "session", "site", "late", "n"}));
}

// Rows whose sort key mixes storage classes, repeats whole, or cannot be read: the export
// keeps the order SQLite's ORDER BY gives them (NULL, numbers by value, texts, then blobs,
// equal keys in table order), and a refusal names the row number in that order.
TEST(CookieExport, RowOrderAndRowNumbersFollowTheDatabaseSort) {
  // One row given as SQL expressions; the other columns take the browser's usual values.
  auto insert = [](CookieDatabase& db, const std::string& host, const std::string& name,
                   const std::string& cross, const std::string& port,
                   const std::string& encrypted) {
    // The arguments are pasted in as SQL expressions, since binding through Row could not store a
    // real number or a blob in a key column. The protected text needs no escaping: its IV and
    // Base64 contain no quote. An expiry of 0 does no harm because is_persistent is 0.
    db.exec(
        "INSERT INTO cookies(host_key, top_frame_site_key, name, value, encrypted_value, path, "
        "expires_utc, is_secure, is_httponly, is_persistent, samesite, source_scheme, "
        "source_port, has_cross_site_ancestor) VALUES(" +
        host + ", '', " + name + ", X'', '" + encrypted + "', '/', 0, 1, 0, 0, 1, 2, " + port +
        ", " + cross + ")");
  };
  // Each row's value is its tag.
  struct Case {
    std::string name;
    // tag, host_key, name, has_cross_site_ancestor, source_port (SQL)
    std::vector<std::array<std::string, 5>> rows;
    // Checked against SQLite itself, so a wrong assumption about its sorting shows up apart from a
    // fault in the export.
    std::vector<std::string> sqliteOrder;  // the tags as SQLite orders the rows
    std::string exported;                  // tags kept, or the refusal
  };
  // In the first case r5 and r6 tie and keep table order, r4 precedes r3 by port 80 before 443,
  // and r7 follows them because a blob sorts after text. The export then drops r6 and r3, which
  // repeat the identity of r5 and r4. In the case with a real number, 80.5 sorts between 80 and 81
  // and is therefore refused as row 2, although the integers around it are readable.
  const std::vector<Case> cases = {
      {"mixed classes and repeated keys",
       {{"r1", "'b.test'", "'n'", "0", "443"},
        {"r2", "CAST('a.test' AS BLOB)", "'z'", "0", "443"},
        {"r3", "'a.test'", "'n'", "0", "443"},
        {"r4", "'a.test'", "'n'", "0", "80"},
        {"r5", "'a.test'", "'m'", "0", "443"},
        {"r6", "'a.test'", "'m'", "0", "443"},
        {"r7", "'a.test'", "CAST('l' AS BLOB)", "0", "443"},
        {"r8", "'a.test'", "'a'", "1", "443"}},
       {"r5", "r6", "r4", "r3", "r7", "r8", "r1", "r2"},
       "r5 r4 r7 r8 r1 r2"},
      {"names that share long prefixes",
       {{"r1", "'a.test'", "'cookie_10'", "0", "443"},
        {"r2", "'a.test'", "'cookie_9'", "0", "443"},
        {"r3", "'a.test'", "'cookie_'", "0", "443"},
        {"r4", "'a.test'", "'cookie_1'", "0", "443"},
        {"r5", "'a.test'", "'session_identifier_b'", "0", "443"},
        {"r6", "'a.test'", "'session_identifier_a'", "0", "443"},
        {"r7", "'a.test'", "'session_identifier'", "0", "443"},
        {"r8", "'a.test'", "CAST('cookie_2' AS BLOB)", "0", "443"}},
       {"r3", "r4", "r1", "r2", "r7", "r6", "r5", "r8"},
       "r3 r4 r1 r2 r7 r6 r5 r8"},
      {"a real among integers is refused where its value places it",
       {{"r1", "'a.test'", "'n'", "0", "81"},
        {"r2", "'a.test'", "'n'", "0", "80.5"},
        {"r3", "'a.test'", "'n'", "0", "80"}},
       {"r3", "r2", "r1"},
       "ERR export cookies: cookie row 2: read fields: column source_port: not an integer"},
      {"NULL sorts first",
       {{"r1", "'a.test'", "'n'", "0", "443"}, {"r2", "NULL", "'n'", "0", "443"}},
       {"r2", "r1"},
       "ERR export cookies: cookie row 1: read fields: column host_key: NULL cannot be read as "
       "text"},
      // Text that stays text in an integer column sorts after every number.
      {"text in an integer key column",
       {{"r1", "'a.test'", "'n'", "0", "'abc'"},
        {"r2", "'a.test'", "'n'", "0", "80"},
        {"r3", "'a.test'", "'n'", "'x'", "80"}},
       {"r2", "r1", "r3"},
       "ERR export cookies: cookie row 2: read fields: column source_port: converting \"abc\" to "
       "an integer"},
  };
  for (const auto& c : cases) {
    TempDir t;
    CookieDatabase db(t.path() / "Default");
    for (const auto& [tag, host, name, cross, port] : c.rows) {
      // The digest is of the host's bytes, whatever their storage class.
      std::string hostText = host.substr(host.find('\'') + 1);
      // Cuts the host out of its SQL quotes, also from inside a CAST. NULL has no quote: npos + 1
      // wraps to 0 and the word itself is used, which does not matter because that row is refused
      // for its host.
      hostText = hostText.substr(0, hostText.find('\''));
      insert(db, host, name, cross, port, protect(hostText, tag));
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // The sort columns are the export's own keys in the same order. Should the export's order
    // change, this query must follow, or the two expectations stop describing the same thing.
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT rowid FROM cookies ORDER BY host_key COLLATE BINARY, "
                                 "top_frame_site_key COLLATE BINARY, has_cross_site_ancestor, "
                                 "name COLLATE BINARY, path COLLATE BINARY, source_scheme, "
                                 "source_port",
                                 -1, &s, nullptr),
              SQLITE_OK);
    std::vector<std::string> sqliteOrder;
    // Rows enter a fresh table in the order of their tags, so rowid 1 is r1, rowid 2 is r2 and so
    // on.
    while (sqlite3_step(s) == SQLITE_ROW)
      sqliteOrder.push_back("r" + std::to_string(sqlite3_column_int64(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(raw);
    EXPECT_EQ(sqliteOrder, c.sqliteOrder) << c.name;

    std::string out = exportOrError(t.path() / "Default");
    // A refusal is compared as it stands; a document is reduced to its values, which are the row
    // tags, joined by spaces.
    if (!out.starts_with("ERR ")) {
      std::string tags;
      for (const auto& record : json::parse(out))
        tags += (tags.empty() ? "" : " ") + record["value"].get<std::string>();
      out = tags;
    }
    EXPECT_EQ(out, c.exported) << c.name;
  }

  // Text in an integer key column is compared under the column's declared collation, which
  // puts "a" before "B" here where bytes would not.
  TempDir t;
  {
    CookieDatabase db(t.path() / "Default");
    db.exec("DROP TABLE cookies");
    std::string schema = cookiebrowser::kSchema;
    // Keeps the schema from the cookies table onwards, since the constructor has already run the
    // part before it and the version row must stay.
    schema = schema.substr(schema.find("CREATE TABLE IF NOT EXISTS cookies"));
    // 19 is the length of "source_port INTEGER"; the replacement adds a collation to that one
    // column and leaves the rest of the browser's schema alone.
    schema.replace(schema.find("source_port INTEGER"), 19, "source_port INTEGER COLLATE NOCASE");
    db.exec(schema);
    // "B" goes in first and also has the lower byte value, so both table order and byte order
    // would put it in row 1. Only the declared NOCASE collation makes "a" row 1, as the expected
    // refusal says.
    for (std::string port : {"'B'", "'a'"})
      insert(db, "'a.test'", "'n'", "0", port, protect("a.test", "v"));
  }
  EXPECT_EQ(exportOrError(t.path() / "Default"),
            "ERR export cookies: cookie row 1: read fields: column source_port: converting \"a\" "
            "to an integer");
}

// Rows that the browser's table tells apart but the cookie document does not: the first in
// export order stays, the others are counted, and the document passes the upload's rules.
TEST(CookieExport, RowsTheDocumentCannotTellApart) {
  // Just the columns that form a cookie's identity or its sort position, plus a value that tells
  // which row survived.
  struct Cookie {
    std::string host, name, path, value, site;
    std::int64_t scheme, port;
  };
  struct Case {
    std::string name;
    std::vector<Cookie> rows;         // in insertion order
    std::vector<std::string> values;  // exported, in export order
    std::size_t dropped;
  };
  // Sorting decides who stays, not insertion: scheme 1 sorts before 2, so "http" wins though it
  // was inserted last. In the normalised-host case the order is "Shop.test", "other.test",
  // "shop.test"; the last repeats the first with another row between them, so comparing neighbours
  // alone would not find it. Path and partition site do separate cookies, hence the last case
  // drops nothing.
  const std::vector<Case> cases = {
      {"source scheme and port differ",
       {{"shop.test", "sid", "/", "https", "", 2, 443},
        {"shop.test", "sid", "/", "http", "", 1, 80}},
       {"http"},
       1},
      {"source port alone differs",
       {{"shop.test", "sid", "/", "alt", "", 2, 8443},
        {"shop.test", "sid", "/", "main", "", 2, 443}},
       {"main"},
       1},
      {"three of one identity",
       {{"shop.test", "sid", "/", "c", "", 2, 8443},
        {"shop.test", "sid", "/", "b", "", 2, 443},
        {"shop.test", "sid", "/", "a", "", 1, 80}},
       {"a"},
       2},
      {"host keys equal once normalised, not next to each other",
       {{"shop.test", "sid", "/", "lower", "", 2, 443},
        {"Shop.test", "sid", "/", "upper", "", 2, 443},
        {"other.test", "x", "/", "between", "", 2, 443}},
       {"upper", "between"},
       1},
      {"distinct identities all stay",
       {{"shop.test", "sid", "/a", "path a", "", 2, 443},
        {"shop.test", "sid", "/b", "path b", "", 2, 443},
        {"shop.test", "sid", "/a", "partitioned", "https://top.test", 2, 443}},
       {"path a", "path b", "partitioned"},
       0},
  };
  for (const auto& c : cases) {
    TempDir t;
    {
      CookieDatabase db(t.path() / "Default");
      for (const auto& cookie : c.rows) {
        Row r;
        r.host_key = cookie.host;
        r.name = cookie.name;
        r.path = cookie.path;
        // Protected for the host as spelled in the row: the digest is taken over the stored bytes,
        // so "Shop.test" and "shop.test" need different ones even though they end up as one
        // identity.
        r.encrypted_value = protect(cookie.host, cookie.value);
        r.top_frame_site_key = cookie.site;
        r.source_scheme = cookie.scheme;
        r.source_port = cookie.port;
        db.insert(r);
      }
    }
    // The fuller entry point is used because ExportCookies returns the document alone, without the
    // number of dropped rows.
    auto exported = ExportCookieDatabase((t.path() / "Default").string(), kNow, testKey());
    ASSERT_TRUE(exported) << c.name << ": " << exported.error().Text();
    EXPECT_TRUE(exported->databaseFound) << c.name;
    EXPECT_EQ(exported->droppedDuplicates, c.dropped) << c.name;
    std::vector<std::string> values;
    for (const auto& record : json::parse(exported->document)) values.push_back(record["value"]);
    EXPECT_EQ(values, c.values) << c.name;
    auto normalized = cookiedoc::NormalizeForWrite(exported->document, kNow);
    EXPECT_TRUE(normalized) << c.name << ": " << normalized.error().Text();
  }
}

// Covers outcomes settled before a row is converted: missing database, missing key, wrong kind of
// file, link in the path, wrong or absent version. At the end it checks that reading leaves the
// disk unchanged.
TEST(CookieExport, DatabaseLevelOutcomes) {
  TempDir t;
  const fs::path profile = t.path() / "Default";
  fs::create_directories(profile);
  EXPECT_EQ(exportOrError(profile), "[]");  // no database yet
  EXPECT_EQ(exportOrError(""), "ERR export cookies: profile directory is empty");
  // There is still no database here, yet the answer is not "[]": the missing key is reported
  // first, so a build without it cannot pass for a profile without cookies.
  EXPECT_EQ(exportOrError(profile, std::nullopt),
            "ERR export cookies: cookie synchronization is unavailable: this launcher was built "
            "without the cookie value key (build setting LUMRIK_COOKIE_VALUE_KEY)");

  fs::create_directories(profile / "Network/Cookies");
  EXPECT_EQ(exportOrError(profile), "ERR export cookies: database is not a regular file");
  // The directory has to go, because the symbolic link created below takes the same name.
  fs::remove(profile / "Network/Cookies");

  {
    CookieDatabase other(t.path() / "Other", "23");
    other.insert(Row{});
  }
  // The link leads to a database that exists and can be opened, so the refusal is about the link
  // itself. The target has version 23, and the path error shows that the path is checked before
  // the version is read.
  fs::create_symlink(t.path() / "Other/Network/Cookies", profile / "Network/Cookies");
  EXPECT_EQ(exportOrError(profile),
            "ERR export cookies: validate database path: cache synchronization path contains a "
            "reparse point: " +
                (profile / "Network/Cookies").string());
  EXPECT_EQ(exportOrError(t.path() / "Other"),
            "ERR export cookies: unsupported database version 23");

  TempDir u;
  { CookieDatabase noVersion(u.path() / "Default", ""); }
  EXPECT_EQ(exportOrError(u.path() / "Default"),
            "ERR export cookies: read database version: no version row in meta");

  // A directory name that a URI would misread still opens exactly that database, and the
  // export leaves every byte and name of it as it was.
  TempDir w;
  // In a URI the "?" would begin the query, the "#" the fragment, and "%41" would decode to "A",
  // so each of them must be escaped for SQLite to find the file.
  const fs::path odd = w.path() / "a b?c#d%41" / "Default";
  {
    CookieDatabase db(odd);
    db.insert(Row{});
  }
  std::string before = testing::readFile(odd / "Network/Cookies");
  // Names are compared as well as bytes, since SQLite may create journal or shared-memory files
  // beside a database that it opens.
  auto namesBefore = testing::namesIn(odd / "Network");
  // Finding the row shows that the intended database was opened and read; without that, the
  // unchanged files below would prove little.
  EXPECT_NE(exportOrError(odd).find("\"name\":\"sid\""), std::string::npos);
  EXPECT_EQ(testing::readFile(odd / "Network/Cookies"), before);
  EXPECT_EQ(testing::namesIn(odd / "Network"), namesBefore);
}

// The configure step: a key that is not 32 hexadecimal digits stops it without echoing
// the value; a good key reaches the generated header masked, never as its digits.
TEST(CookieValueKeySetting, ConfigureStep) {
  TempDir t;
  // A minimal project that includes the real configure module. NONE turns languages off, so CMake
  // does not look for a compiler.
  testing::writeFile(t / "src/CMakeLists.txt",
                     "cmake_minimum_required(VERSION 3.25)\nproject(KeyCheck NONE)\n"
                     "include(" LUMRIK_SOURCE_DIR "/cmake/BuildValues.cmake)\n");
  auto configure = [&](const std::string& key, const std::string& build) {
    // The paths are quoted for the shell, the key is not, so a test key must contain no character
    // special to the shell. Errors go to the standard error stream, which is joined to the output
    // for the checks below.
    const std::string command = "cmake -S '" + (t / "src") + "' -B '" + (t / build) +
                                "' -DLUMRIK_COOKIE_VALUE_KEY=" + key + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    // An exit code is taken just from a normal end; a failed start or a death by signal gives -1,
    // which cannot be mistaken for success.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  // One digit short at 31, the right length with a "g" at the end, and one too long at 33.
  for (const std::string bad :
       {"8f3a51c2d47e9b0614fa2c7d3e5b9a0", "8f3a51c2d47e9b0614fa2c7d3e5b9a0g",
        "8f3a51c2d47e9b0614fa2c7d3e5b9a011"}) {
    auto [rc, out] = configure(bad, "bad");
    EXPECT_NE(rc, 0) << bad;
    EXPECT_NE(out.find("LUMRIK_COOKIE_VALUE_KEY must be 32 hexadecimal digits"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(bad), std::string::npos) << "the value is never printed";
  }
  const std::string key = "00112233445566778899aabbccddeeff";
  auto [rc, out] = configure(key, "good");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find(key), std::string::npos);
  const std::string header = testing::readFile(t / "good/generated/lumrik/build_values.hpp");
  EXPECT_NE(header.find("kCookieValueKeySet = true"), std::string::npos) << header;
  EXPECT_EQ(header.find(key), std::string::npos) << header;
  // The header might hold the key as a byte list instead of one run of digits, so the list form of
  // its first three bytes is looked for too.
  EXPECT_EQ(header.find("0x00, 0x11, 0x22"), std::string::npos) << "masked, not in clear";
  // An empty setting is allowed, unlike a malformed one: the configure step succeeds and the
  // header records that no key is set.
  auto [emptyRc, emptyOut] = configure("", "none");
  ASSERT_EQ(emptyRc, 0) << emptyOut;
  EXPECT_NE(testing::readFile(t / "none/generated/lumrik/build_values.hpp")
                .find("kCookieValueKeySet = false"),
            std::string::npos);
}

TEST(CookieExport, ValueProtectionPrimitives) {
  struct Pad {
    std::string in;
    // An empty string is a valid result, for data that was padding throughout; nullopt means the
    // padding was refused.
    std::optional<std::string> want;
  };
  // Sixteen bytes of 0x10 are one full block of padding and leave an empty string. A last byte of
  // 0x11 claims 17 bytes, more than a block holds, and 15 bytes are no whole block, so both are
  // refused.
  const std::vector<Pad> pads = {
      {std::string(15, 'a') + "\x01", std::string(15, 'a')},
      {std::string(16, '\x10'), std::string()},
      {std::string(14, 'a') + "\x02\x02", std::string(14, 'a')},
      {std::string(14, 'a') + "\x01\x02", std::nullopt},
      {std::string(15, 'a') + "\x00", std::nullopt},
      {std::string(15, 'a') + "\x11", std::nullopt},
      {std::string(15, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& p : pads)
    EXPECT_EQ(RemovePKCS7Padding(p.in, 16), p.want) << ::testing::PrintToString(p.in);

  EXPECT_EQ(ChromiumMicrosToUnixSeconds(kChromiumEpochOffsetMicros), "0");
  // Before the Unix epoch the sign must cover seconds and fraction together: 1500000 microseconds
  // short of it is "-1.5".
  EXPECT_EQ(ChromiumMicrosToUnixSeconds(kChromiumEpochOffsetMicros - 1500000), "-1.5");
  // Subtracting the epoch offset from the smallest 64-bit value does not fit in 64 bits, so the
  // conversion has to form this result without overflowing.
  EXPECT_EQ(ChromiumMicrosToUnixSeconds(std::numeric_limits<std::int64_t>::min()),
            "-9235016510454.775808");
  EXPECT_EQ(*TimeToChromiumMicros(kNow), kNowMicros);

  // The space, "?", "#" and "%" are escaped while the slashes stay, and mode=ro makes SQLite open
  // the file for reading only.
  EXPECT_EQ(*ReadOnlySQLiteDSN("/p/a b?#%/Cookies"), "file:///p/a%20b%3F%23%25/Cookies?mode=ro");
  // Empty, 31 digits, and 32 characters ending in "g". The message names the setting and the
  // expected form but does not repeat the input.
  for (std::string_view bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg"})
    EXPECT_EQ(CookieValueKey::FromHex(bad).error().Text(),
              "LUMRIK_COOKIE_VALUE_KEY must hold the cookie value key as 32 hexadecimal digits");
}

// One decryptor serves a whole export: it keeps its cipher context and the digest of the
// last host. Each value must still be checked against its own row's host and IV, in any
// order, and a refused value must leave nothing behind for the next.
TEST(CookieExport, OneDecryptorAcrossRowsOfSeveralHosts) {
  CookieValueDecryptor decryptor(testKey());
  const std::string a =
      cookiebrowser::Protect(browserKey(), "0123456789abcDEF", ".a.example", "one");
  // Differs from the first value in IV as well as host, so an IV left over from the previous call
  // would garble the first block, which is part of the digest, and the check would fail.
  const std::string b =
      cookiebrowser::Protect(browserKey(), "ZYXWVUTSRQPONMLK", ".b.example", "two");
  struct Step {
    std::string_view host;
    const std::string* value;
    std::string want;
  };
  // The second step is the telling one: the digest of ".a.example" is still held from the first,
  // and reusing it for ".b.example" would accept the foreign value. The third step then shows that
  // a refusal does not spoil the next value, and the later steps repeat this in the other
  // direction.
  const std::vector<Step> steps = {
      {".a.example", &a, "one"},
      {".b.example", &a, "ERR decrypted value has an invalid domain hash"},
      {".b.example", &b, "two"},
      {".a.example", &b, "ERR decrypted value has an invalid domain hash"},
      {".a.example", &a, "one"},
      {".a.example", &b, "ERR decrypted value has an invalid domain hash"},
      {".b.example", &b, "two"},
  };
  for (const auto& step : steps) {
    auto got = decryptor.Decrypt(step.host, *step.value);
    EXPECT_EQ(got ? *got : "ERR " + got.error().Text(), step.want) << step.host;
  }
}

}  // namespace
}  // namespace lumrik::profilesync

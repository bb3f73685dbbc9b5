// Stand-in for the cookie import of the product's Chromium build. At "start" it takes the
// import file "Lumrik Cookies Sync" of Default/Network over (renaming it to ".processing"),
// replaces its cookie database with the listed cookies, protecting every value with the
// cookie value key of this build (LUMRIK_COOKIE_VALUE_KEY, the one the launcher built
// beside it has), and removes the progress name. A document it cannot
// import is left as ".rejected.<reason>".
//
//   cookie-browser --user-data-dir=DIR [--reject] [--hold]
//     --reject  refuse the import whatever it holds
//     --hold    stop right after taking the file over (a browser killed mid-import)
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "testing/cookiebrowser/browser_cookies.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The IV has to be plain text because Protect puts it unencoded in front of the Base64. The
// modulus 62 leaves out the terminating NUL of kChars.
std::string randomIV() {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += kChars[rd() % 62];
  return iv;
}

// Any other text, an unknown one included, gives -1 and does not fail the import.
int sameSiteCode(const std::string& s) {
  if (s == "no_restriction") return 0;
  if (s == "lax") return 1;
  if (s == "strict") return 2;
  return -1;
}

// Turns an SQLite failure into an exception; the message is copied first because sqlite3_free
// releases its buffer.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// Replaces the whole cookie table with the given list; an empty list clears it. A missing required
// member or a wrong type throws, which main turns into a rejected import.
void importCookies(const fs::path& dbPath, const json& cookies, const cookiebrowser::Key& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK)
    throw std::runtime_error("open cookie database");
  try {
    exec(db, cookiebrowser::kSchema);
    exec(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('version', '24')");
    // Delete and inserts share one transaction, so another reader of the database sees either the
    // old cookies or the complete new set.
    exec(db, "BEGIN");
    exec(db, "DELETE FROM cookies");
    sqlite3_stmt* stmt = nullptr;
    // The plain value column gets a literal empty string, which takes no parameter number: that is
    // why parameter 4 is encrypted_value.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO cookies(host_key, top_frame_site_key, name, value, encrypted_value, path, "
        "expires_utc, is_secure, is_httponly, is_persistent, samesite, source_scheme, source_port, "
        "has_cross_site_ancestor) VALUES(?,?,?,'',?,?,?,?,?,?,?,?,?,?)",
        -1, &stmt, nullptr);
    for (const auto& c : cookies) {
      std::string host = c.at("domain");
      bool session = c.at("session");
      bool secure = c.at("secure");
      std::int64_t expires = 0;
      // Seconds become microseconds and move to the database's epoch: 1700000000.5 gives
      // 1700000000500000 + 11644473600000000 = 13344473600500000. Session cookies keep 0 and need
      // no expirationDate.
      if (!session)
        expires = std::llround(c.at("expirationDate").get<double>() * 1e6) +
                  cookiebrowser::kEpochOffsetMicros;
      std::string site;
      bool crossSite = false;
      // A cookie without a partition key is stored with an empty site and a false ancestor flag.
      if (c.contains("partitionKey")) {
        site = c["partitionKey"].value("topLevelSite", "");
        crossSite = c["partitionKey"].value("hasCrossSiteAncestor", false);
      }
      // Protect hashes host into the encrypted text, so it must be the same string that is bound
      // as host_key below. A fresh IV for each cookie makes equal values look different.
      std::string enc =
          cookiebrowser::Protect(key, randomIV(), host, c.at("value").get<std::string>());
      std::string name = c.at("name"), path = c.at("path");
      // A statement that has been stepped must be reset before new values can be bound; all 13 are
      // bound again for each row.
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, site.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(stmt, 4, enc.data(), static_cast<int>(enc.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 6, expires);
      sqlite3_bind_int(stmt, 7, secure);
      sqlite3_bind_int(stmt, 8, c.at("httpOnly").get<bool>());
      sqlite3_bind_int(stmt, 9, !session);
      sqlite3_bind_int(stmt, 10, sameSiteCode(c.at("sameSite")));
      // Scheme and port both follow the secure flag, so they agree: 2 with 443, or 1 with 80.
      sqlite3_bind_int(stmt, 11, secure ? 2 : 1);
      sqlite3_bind_int(stmt, 12, secure ? 443 : 80);
      sqlite3_bind_int(stmt, 13, crossSite);
      // An insert returns no rows, so SQLITE_DONE is the only success.
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace

// The name the import file ends up with tells the outcome, not the exit code: a rejected import
// also exits with 0. Code 2 means the folder argument is missing, 1 that a file could not be taken
// over or removed.
int main(int argc, char** argv) {
  std::string userDataDir;
  bool reject = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // 16 is the length of "--user-data-dir=".
    if (a.rfind("--user-data-dir=", 0) == 0)
      userDataDir = a.substr(16);
    else if (a == "--reject")
      reject = true;
    else if (a == "--hold")
      hold = true;
  }
  if (userDataDir.empty()) {
    std::cerr << "cookie-browser: --user-data-dir is required\n";
    return 2;
  }
  const fs::path network = fs::path(userDataDir) / "Default" / "Network";
  const fs::path importFile = network / "Lumrik Cookies Sync";
  const fs::path processing = network / "Lumrik Cookies Sync.processing";
  std::error_code ec;
  // Having nothing to import is a normal start, not an error.
  if (!fs::exists(importFile, ec)) return 0;
  // The rename claims the file in one step and frees the original name before anything is read.
  fs::rename(importFile, processing, ec);
  if (ec) {
    std::cerr << "cookie-browser: take over import: " << ec.message() << "\n";
    return 1;
  }
  // Leaves the ".processing" file behind and the database untouched.
  if (hold) return 0;

  std::string reason;
  try {
    // Fetched inside the try, so a build without a key rejects the import before touching the
    // database.
    auto key = cookiebrowser::BuiltInKey();
    std::ifstream in(processing, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str());
    if (reject) throw std::runtime_error("asked to reject");
    // at() throws on a missing member, so an incomplete document is rejected just like one with
    // another version or mode.
    if (doc.at("version") != 1 || doc.at("mode") != "replace_all")
      throw std::runtime_error("unknown import");
    importCookies(network / "Cookies", doc.at("cookies"), key);
  } catch (const std::exception& e) {
    std::cerr << "cookie-browser: reject import: " << e.what() << "\n";
    // The suffix is the same for every cause; the details go only to standard error.
    fs::rename(processing, network / "Lumrik Cookies Sync.rejected.import-failed", ec);
    return 0;
  }
  // Removed only after the import has committed, so the progress name lasts as long as the work is
  // unfinished.
  fs::remove(processing, ec);
  return ec ? 1 : 0;
}

#include "launcher/internal/profilesync/cookieexport.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8path.hpp"
#include "launcher/internal/profilesync/cookieexport_internal.hpp"
#include "launcher/internal/profilesync/cookieimport.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "lumrik/build_values.hpp"

namespace lumrik::profilesync {
namespace {

namespace fs = std::filesystem;

// The fields of one row that the export reads, the texts in place where they lie.
struct rowFields {
  std::string_view domain, name, plaintextValue, encryptedValue, path, topFrameSiteKey;
  std::int64_t expiresUTC = 0, persistent = 0, secure = 0, httpOnly = 0, sameSite = 0,
               hasCrossSiteAncestor = 0, sourceScheme = 0, sourcePort = 0;
};

base::Result<> parseFields(const rowFields& row, CookieValueDecryptor& decryptor,
                           cookiedoc::Cookie& c);

bool ivCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ---- SQLite --------------------------------------------------------------------

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

base::Error sqliteError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

// One read-only connection; Close reports what closing found, the destructor closes quietly.
class Database {
 public:
  ~Database() {
    if (db_) sqlite3_close_v2(db_);
  }
  base::Result<> Open(const std::string& uri) {
    // One thread uses the connection: no mutex around every column read.
    int rc = sqlite3_open_v2(uri.c_str(), &db_,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
      return base::Fail(base::Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    // Pages are read through a read-only mapping rather than copied by a read call each;
    // SQLite falls back to reads where mapping is unavailable.
    sqlite3_exec(db_, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
    return {};
  }
  base::Result<Statement> Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
      return base::Fail(sqliteError(db_));
    return Statement(stmt);
  }
  base::Result<> Close() {
    sqlite3* db = db_;
    db_ = nullptr;
    if (sqlite3_close(db) != SQLITE_OK) {
      base::Error err = sqliteError(db);
      sqlite3_close_v2(db);
      return base::Fail(err);
    }
    return {};
  }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The columns of the cookie query, in its order.
enum Column {
  cHostKey,
  cName,
  cValue,
  cEncryptedValue,
  cPath,
  cExpiresUTC,
  cPersistent,
  cSecure,
  cHttpOnly,
  cSameSite,
  cTopFrameSiteKey,
  cHasCrossSiteAncestor,
  cSourceScheme,
  cSourcePort,
  kColumns
};
constexpr const char* kColumnNames[kColumns] = {"host_key",
                                                "name",
                                                "value",
                                                "encrypted_value",
                                                "path",
                                                "expires_utc",
                                                "is_persistent",
                                                "is_secure",
                                                "is_httponly",
                                                "samesite",
                                                "top_frame_site_key",
                                                "has_cross_site_ancestor",
                                                "source_scheme",
                                                "source_port"};

constexpr std::string_view kCookieColumns =
    "SELECT host_key, name, value, encrypted_value, path, expires_utc, is_persistent, is_secure, "
    "is_httponly, samesite, top_frame_site_key, has_cross_site_ancestor, source_scheme, "
    "source_port "
    "FROM cookies WHERE is_persistent != 1 OR expires_utc > ?";
constexpr std::string_view kCookieOrder =
    " ORDER BY host_key COLLATE BINARY, top_frame_site_key COLLATE BINARY, "
    "has_cross_site_ancestor, name COLLATE BINARY, path COLLATE BINARY, source_scheme, "
    "source_port";
// The sort key, in the order of kCookieOrder.
constexpr Column kSortKey[] = {cHostKey,      cTopFrameSiteKey, cHasCrossSiteAncestor, cName, cPath,
                               cSourceScheme, cSourcePort};

// The rows of the query as SQLite returned them, every value with its storage class; the
// bytes of texts and blobs lie in one arena. Rows are converted only in export order, so
// that a row's refusal names the row number the ordered query would have given it.
class rowTable {
 public:
  struct Value {
    union {
      std::int64_t integer;
      double real;
      std::size_t offset;
    };
    std::uint32_t size;
    int type;
  };

  void clear() {
    values_.clear();
    arena_.clear();
  }
  std::size_t size() const { return values_.size() / kColumns; }
  const Value& at(std::size_t row, int col) const { return values_[row * kColumns + col]; }
  std::string_view bytes(const Value& v) const { return {arena_.data() + v.offset, v.size}; }

  // Appends the statement's current row. The value columns are read as bytes whatever their
  // class (NULL as none, numbers as their text), the way the export reads them.
  void append(sqlite3_stmt* s) {
    for (int col = 0; col < kColumns; ++col) {
      // One look-up of the column, then plain accessors: the connection is this thread's
      // alone, so the unprotected value is safe to read.
      sqlite3_value* cell = sqlite3_column_value(s, col);
      Value& v = values_.emplace_back();
      v.size = 0;
      v.type = sqlite3_value_type(cell);
      const void* data = nullptr;
      if (col == cValue || col == cEncryptedValue) {
        data = sqlite3_value_blob(cell);
        v.type = SQLITE_BLOB;
      } else if (v.type == SQLITE_INTEGER) {
        v.integer = sqlite3_value_int64(cell);
        continue;
      } else if (v.type == SQLITE_FLOAT) {
        v.real = sqlite3_value_double(cell);
        continue;
      } else if (v.type == SQLITE_NULL) {
        continue;
      } else if (v.type == SQLITE_TEXT && isIntegerColumn(col)) {
        data = sqlite3_value_text(cell);
      } else {
        data = sqlite3_value_blob(cell);
      }
      v.offset = arena_.size();
      if (data) {
        v.size = static_cast<std::uint32_t>(sqlite3_value_bytes(cell));
        arena_.append(static_cast<const char*>(data), v.size);
      }
    }
  }

  // Text in an integer column of the sort key is compared under that column's declared
  // collation, which only SQLite knows.
  bool sortableHere(std::size_t row) const {
    return at(row, cHasCrossSiteAncestor).type != SQLITE_TEXT &&
           at(row, cSourceScheme).type != SQLITE_TEXT && at(row, cSourcePort).type != SQLITE_TEXT;
  }

  // SQLite's ORDER BY: NULL, then numbers by value, then texts and then blobs by their bytes;
  // equal keys keep the order of the scan, as SQLite's sorter does.
  std::vector<std::uint32_t> sortedOrder() const {
    // Hosts, sites and the ancestor flag repeat over many rows: their distinct values are
    // ranked once, and with the name's first bytes they make a key compared without
    // touching the rows. Equal rows keep their scan order.
    struct Entry {
      std::uint32_t site, cross, row;
      std::uint64_t nameHead, nameTail;
    };
    const std::vector<std::uint32_t> host = ranksOf(cHostKey), site = ranksOf(cTopFrameSiteKey),
                                     cross = ranksOf(cHasCrossSiteAncestor);
    // Rows are first placed by their host's rank, which is dense: only rows of one host
    // are then compared with each other.
    std::uint32_t hosts = 0;
    for (std::uint32_t r : host) hosts = std::max(hosts, r + 1);
    std::vector<std::size_t> begin(static_cast<std::size_t>(hosts) + 1, 0);
    for (std::uint32_t r : host) ++begin[r + 1];
    for (std::size_t g = 1; g < begin.size(); ++g) begin[g] += begin[g - 1];
    std::vector<Entry> entries(size());
    {
      std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
      for (std::uint32_t i = 0; i < entries.size(); ++i)
        entries[next[host[i]]++] =
            Entry{site[i], cross[i], i, headOf(at(i, cName)), tailOf(at(i, cName))};
    }
    static_assert(kSortKey[0] == cHostKey && kSortKey[1] == cTopFrameSiteKey &&
                  kSortKey[2] == cHasCrossSiteAncestor && kSortKey[3] == cName);
    auto less = [this](const Entry& a, const Entry& b) {
      if (a.site != b.site) return a.site < b.site;
      if (a.cross != b.cross) return a.cross < b.cross;
      if (a.nameHead != b.nameHead) return a.nameHead < b.nameHead;
      if (a.nameTail != b.nameTail) return a.nameTail < b.nameTail;
      for (std::size_t k = 3; k < std::size(kSortKey); ++k)
        if (int c = compare(at(a.row, kSortKey[k]), at(b.row, kSortKey[k]))) return c < 0;
      return a.row < b.row;
    };
    for (std::size_t g = 0; g + 1 < begin.size(); ++g)
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(begin[g]),
                entries.begin() + static_cast<std::ptrdiff_t>(begin[g + 1]), less);
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = entries[i].row;
    return order;
  }

  // Reserves for about rows rows and bytes bytes of text.
  void reserve(std::size_t rows, std::size_t bytes) {
    values_.reserve(rows * kColumns);
    arena_.reserve(bytes);
  }
  std::size_t textBytes() const { return arena_.size(); }

 private:
  static bool isIntegerColumn(int col) {
    return col != cHostKey && col != cName && col != cPath && col != cTopFrameSiteKey;
  }
  // The storage class and, of a text or blob, its first seven bytes (zeros after its end,
  // as a shorter text sorts): of two values whose heads differ, the smaller head sorts first.
  std::uint64_t headOf(const Value& v) const {
    std::uint64_t head = static_cast<std::uint64_t>(classRank(v.type)) << 56;
    if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
      std::string_view b = bytes(v);
      for (std::size_t i = 0; i < 7 && i < b.size(); ++i)
        head |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (48 - 8 * i);
    }
    return head;
  }

  // Of a text or blob, its next eight bytes after the head's seven, in the same manner:
  // names often share a prefix longer than the head ("cookie_...").
  std::uint64_t tailOf(const Value& v) const {
    std::uint64_t tail = 0;
    if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
      std::string_view b = bytes(v);
      for (std::size_t i = 7; i < 15 && i < b.size(); ++i)
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (56 - 8 * (i - 7));
    }
    return tail;
  }

  bool sameValue(const Value& a, const Value& b) const {
    if (a.type != b.type) return false;
    switch (a.type) {
      case SQLITE_NULL:
        return true;
      case SQLITE_INTEGER:
        return a.integer == b.integer;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        return bytes(a) == bytes(b);
      default:
        return false;  // reals are ranked by the sort below
    }
  }

  // Each row's place among the distinct values of col, equal values sharing one.
  std::vector<std::uint32_t> ranksOf(Column col) const {
    std::vector<std::uint32_t> distinct;  // a row that holds each value
    std::vector<std::uint32_t> valueOf(size());
    // Most tables hold one value in the partition columns, and rows of one host often lie
    // together: a row equal to the one before needs no look-up.
    bool uniform = true;
    for (std::size_t row = 1; uniform && row < valueOf.size(); ++row)
      uniform = sameValue(at(row, col), at(0, col));
    if (uniform) return valueOf;  // all zero
    std::unordered_map<std::string_view, std::uint32_t> texts, blobs;
    std::unordered_map<std::int64_t, std::uint32_t> integers;
    std::optional<std::uint32_t> null;
    for (std::uint32_t row = 0; row < valueOf.size(); ++row) {
      const Value& v = at(row, col);
      if (row > 0 && sameValue(v, at(row - 1, col))) {
        valueOf[row] = valueOf[row - 1];
        continue;
      }
      auto next = static_cast<std::uint32_t>(distinct.size());
      if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
        next = (v.type == SQLITE_TEXT ? texts : blobs).try_emplace(bytes(v), next).first->second;
      } else if (v.type == SQLITE_INTEGER) {
        next = integers.try_emplace(v.integer, next).first->second;
      } else if (v.type == SQLITE_NULL) {
        next = null ? *null : *(null = next);
      }
      // A real is its own value here: its equals are found by the ranking.
      if (next == distinct.size()) distinct.push_back(row);
      valueOf[row] = next;
    }
    std::vector<std::uint32_t> sorted(distinct.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return compare(at(distinct[a], col), at(distinct[b], col)) < 0;
    });
    std::vector<std::uint32_t> rankOfValue(distinct.size());
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && compare(at(distinct[sorted[i - 1]], col), at(distinct[sorted[i]], col)) != 0)
        ++rank;
      rankOfValue[sorted[i]] = rank;
    }
    for (std::uint32_t& v : valueOf) v = rankOfValue[v];
    return valueOf;
  }
  static int classRank(int type) {
    switch (type) {
      case SQLITE_NULL:
        return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return 1;
      case SQLITE_TEXT:
        return 2;
      default:
        return 3;
    }
  }
  // An integer against a real, exactly (SQLite stores no NaN).
  static int compareIntegerReal(std::int64_t i, double r) {
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const auto truncated = static_cast<std::int64_t>(r);
    if (i != truncated) return i < truncated ? -1 : 1;
    const auto d = static_cast<double>(i);
    return d < r ? -1 : d > r ? 1 : 0;
  }
  int compare(const Value& a, const Value& b) const {
    const int ra = classRank(a.type), rb = classRank(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
      case 0:
        return 0;
      case 1:
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER)
          return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT)
          return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
        return a.type == SQLITE_INTEGER ? compareIntegerReal(a.integer, b.real)
                                        : -compareIntegerReal(b.integer, a.real);
      default: {
        const auto c = bytes(a).compare(bytes(b));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
    }
  }

  std::vector<Value> values_;
  std::string arena_;
};

base::Result<std::int64_t> integerValue(const rowTable& t, std::size_t row, int col) {
  const rowTable::Value& v = t.at(row, col);
  switch (v.type) {
    case SQLITE_INTEGER:
      return v.integer;
    case SQLITE_TEXT: {
      std::string_view text = t.bytes(v);
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return n;
      return base::Fail(
          base::Errorf("column {}: converting \"{}\" to an integer", kColumnNames[col], text));
    }
    case SQLITE_NULL:
      return base::Fail(
          base::Errorf("column {}: NULL cannot be read as an integer", kColumnNames[col]));
    default:
      return base::Fail(base::Errorf("column {}: not an integer", kColumnNames[col]));
  }
}

base::Result<std::string_view> textValue(const rowTable& t, std::size_t row, int col) {
  const rowTable::Value& v = t.at(row, col);
  if (v.type == SQLITE_NULL)
    return base::Fail(base::Errorf("column {}: NULL cannot be read as text", kColumnNames[col]));
  if (v.type != SQLITE_TEXT && v.type != SQLITE_BLOB)
    return base::Fail(base::Errorf("column {}: not text", kColumnNames[col]));
  return t.bytes(v);
}

// A row's texts in place in the table.
base::Result<> readRow(const rowTable& t, std::size_t row, rowFields& r) {
  r.domain = LUMRIK_TRY(textValue(t, row, cHostKey));
  r.name = LUMRIK_TRY(textValue(t, row, cName));
  r.plaintextValue = t.bytes(t.at(row, cValue));
  r.encryptedValue = t.bytes(t.at(row, cEncryptedValue));
  r.path = LUMRIK_TRY(textValue(t, row, cPath));
  r.expiresUTC = LUMRIK_TRY(integerValue(t, row, cExpiresUTC));
  r.persistent = LUMRIK_TRY(integerValue(t, row, cPersistent));
  r.secure = LUMRIK_TRY(integerValue(t, row, cSecure));
  r.httpOnly = LUMRIK_TRY(integerValue(t, row, cHttpOnly));
  r.sameSite = LUMRIK_TRY(integerValue(t, row, cSameSite));
  r.topFrameSiteKey = LUMRIK_TRY(textValue(t, row, cTopFrameSiteKey));
  r.hasCrossSiteAncestor = LUMRIK_TRY(integerValue(t, row, cHasCrossSiteAncestor));
  r.sourceScheme = LUMRIK_TRY(integerValue(t, row, cSourceScheme));
  r.sourcePort = LUMRIK_TRY(integerValue(t, row, cSourcePort));
  return {};
}

base::Result<std::int64_t> integerColumn(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, col);
    case SQLITE_TEXT: {
      std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return v;
      return base::Fail(base::Errorf("column {}: converting \"{}\" to an integer",
                                     sqlite3_column_name(stmt, col), text));
    }
    case SQLITE_NULL:
      return base::Fail(base::Errorf("column {}: NULL cannot be read as an integer",
                                     sqlite3_column_name(stmt, col)));
    default:
      return base::Fail(base::Errorf("column {}: not an integer", sqlite3_column_name(stmt, col)));
  }
}

// Every row of the query into rows; sorted tells whether the query itself ordered them.
base::Result<> loadRows(Database& db, std::int64_t nowMicros, bool sorted, rowTable& rows) {
  rows.clear();
  // Room for every row of the table and, at most, the database's bytes: growing the table
  // by copies costs more than address space that is never touched.
  if (auto count = db.Prepare("SELECT count(*), (SELECT page_count * page_size FROM "
                              "pragma_page_count(), pragma_page_size()) FROM cookies");
      count && sqlite3_step(count->get()) == SQLITE_ROW)
    rows.reserve(
        static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 0))),
        static_cast<std::size_t>(
            std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 1))));
  std::string sql(kCookieColumns);
  if (sorted) sql += kCookieOrder;
  auto stmt = db.Prepare(sql);
  if (!stmt) return base::Fail(base::Wrap(stmt.error(), "export cookies: query database"));
  if (sqlite3_bind_int64(stmt->get(), 1, nowMicros) != SQLITE_OK)
    return base::Fail(base::Wrap(sqliteError(db.Handle()), "export cookies: query database"));
  while (true) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW)
      return base::Fail(base::Wrap(sqliteError(db.Handle()), "export cookies: read database rows"));
    rows.append(stmt->get());
  }
}

base::Result<CookieExport> readDatabase(Database& db, std::int64_t nowMicros,
                                        const CookieValueKey& key) {
  {
    auto stmt = db.Prepare("SELECT value FROM meta WHERE key = 'version'");
    if (!stmt) return base::Fail(base::Wrap(stmt.error(), "export cookies: read database version"));
    int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_ROW)
      return base::Fail(base::Wrap(
          rc == SQLITE_DONE ? base::Error("no version row in meta") : sqliteError(db.Handle()),
          "export cookies: read database version"));
    auto version = integerColumn(stmt->get(), 0);
    if (!version)
      return base::Fail(base::Wrap(version.error(), "export cookies: read database version"));
    if (*version != kCookieDatabaseVersion)
      return base::Fail(base::Errorf("export cookies: unsupported database version {}", *version));
  }
  // Read in table order and sorted here, which costs far less than SQLite's sorter; SQLite
  // sorts when a key holds what only it can order.
  rowTable rows;
  LUMRIK_TRY(loadRows(db, nowMicros, false, rows));
  std::vector<std::uint32_t> order;
  bool sortHere = true;
  for (std::size_t i = 0; sortHere && i < rows.size(); ++i) sortHere = rows.sortableHere(i);
  if (sortHere) {
    order = rows.sortedOrder();
  } else {
    LUMRIK_TRY(loadRows(db, nowMicros, true, rows));
    order.resize(rows.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  }

  CookieExport exported{.databaseFound = true};
  std::string& out = exported.document;
  // A record takes its texts and some 250 bytes of names and flags.
  out.reserve(rows.textBytes() + rows.size() * 320 + 2);
  out = "[";
  // Rows the cookie document cannot tell apart: the identity is taken from the record's
  // normalised form. A record that does not normalise has none here, and the document's
  // own normalisation reports it. No time limit applies: the query has already left out
  // what expired, and an expiring duplicate still counts as one.
  cookiedoc::RecordReader reader;
  cookiedoc::IdentitySet identities(order.size());
  CookieValueDecryptor decryptor(key);
  rowFields row;
  cookiedoc::Cookie cookie;
  // The last value stays in the record until the export ends.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{cookie.value};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t rowNumber = i + 1;
    if (auto read = readRow(rows, order[i], row); !read)
      return base::Fail(
          base::WrapF(read.error(), "export cookies: cookie row {}: read fields", rowNumber));
    if (auto parsed = parseFields(row, decryptor, cookie); !parsed)
      return base::Fail(base::WrapF(parsed.error(), "export cookies: cookie row {}", rowNumber));
    if (auto identity = reader.Identity(cookie, Clock::time_point::min());
        identity && identities.Insert(*identity, i)) {
      ++exported.droppedDuplicates;
      continue;
    }
    if (out.size() > 1) out += ',';
    cookiedoc::AppendCookieJSON(out, cookie, true);
  }
  out += ']';
  return exported;
}

}  // namespace

CookieValueKey::~CookieValueKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

base::Result<CookieValueKey> CookieValueKey::FromHex(std::string_view hex) {
  CookieValueKey key;
  bool ok = hex.size() == 32;
  for (std::size_t i = 0; ok && i < 16; ++i) {
    int hi = base::text::HexDigitValue(hex[2 * i]);
    int lo = base::text::HexDigitValue(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key.bytes_[i] = static_cast<unsigned char>((hi << 4) | (lo & 15));
  }
  if (!ok)
    return base::Fail(base::Errorf("{} must hold the cookie value key as 32 hexadecimal digits",
                                   CookieValueKeySetting));
  return key;
}

CookieValueKey CookieValueKey::FromBytes(const std::array<unsigned char, 16>& bytes) {
  CookieValueKey key;
  key.bytes_ = bytes;
  return key;
}

std::optional<CookieValueKey> BuiltInCookieValueKey() {
  if (!build_values::kCookieValueKeySet) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = build_values::kCookieValueKeyMasked[i] ^ build_values::kCookieValueKeyMask[i];
  auto key = CookieValueKey::FromBytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

const base::Error ErrCookieSyncUnavailable = base::Error::Named(
    "cookie synchronization is unavailable: this launcher was built without the cookie value "
    "key (build setting LUMRIK_COOKIE_VALUE_KEY)");

namespace {

// The length of data without its PKCS #7 padding; nullopt when the padding is not valid.
std::optional<std::size_t> unpaddedLength(std::string_view data, std::size_t blockSize) {
  if (data.empty() || blockSize == 0 || data.size() % blockSize != 0) return std::nullopt;
  std::size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > blockSize || n > data.size()) return std::nullopt;
  unsigned char diff = 0;
  for (std::size_t i = data.size() - n; i < data.size(); ++i)
    diff |= static_cast<unsigned char>(data[i]) ^ static_cast<unsigned char>(n);
  if (diff != 0) return std::nullopt;
  return data.size() - n;
}

}  // namespace

std::optional<std::string> RemovePKCS7Padding(std::string_view data, std::size_t blockSize) {
  auto n = unpaddedLength(data, blockSize);
  if (!n) return std::nullopt;
  return std::string(data.substr(0, *n));
}

struct CookieValueDecryptor::State {
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx;
  bool ready = false;
  std::string host;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string ciphertext, plain;
};

CookieValueDecryptor::CookieValueDecryptor(const CookieValueKey& key)
    : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_CIPHER_CTX_new());
  // CBC is applied here over the bare block cipher: the key schedule is made once, and a
  // value needs no new IV set in the context (which costs more than decrypting it).
  state_->ready = state_->ctx &&
                  EVP_DecryptInit_ex(state_->ctx.get(), EVP_aes_128_ecb(), nullptr,
                                     key.Bytes().data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(state_->ctx.get(), 0) == 1;
}

CookieValueDecryptor::~CookieValueDecryptor() {
  OPENSSL_cleanse(state_->plain.data(), state_->plain.size());
}

base::Result<std::string> CookieValueDecryptor::Decrypt(std::string_view hostKey,
                                                        std::string_view protectedValue) {
  std::string value;
  LUMRIK_TRY(DecryptTo(hostKey, protectedValue, value));
  return value;
}

base::Result<> CookieValueDecryptor::DecryptTo(std::string_view hostKey,
                                               std::string_view protectedValue,
                                               std::string& value) {
  State& st = *state_;
  if (protectedValue.size() <= 16) return base::Fail(base::Error("encrypted value is too short"));
  std::string_view iv = protectedValue.substr(0, 16);
  for (char c : iv)
    if (!ivCharacter(c)) return base::Fail(base::Error("encrypted value has an invalid IV"));
  // Only the exact Base64 the browser writes: no line breaks, no set bits after the end.
  std::string& ciphertext = st.ciphertext;
  if (!base::base64::DecodeTo(protectedValue.substr(16), ciphertext,
                              {.strict = true, .skip_line_breaks = false}) ||
      ciphertext.empty() || ciphertext.size() % 16 != 0)
    return base::Fail(base::Error("encrypted value has an invalid payload"));

  if (!st.ready) return base::Fail(base::Error("initialize cookie decryption"));
  st.plain.resize(ciphertext.size());
  int n = 0;
  auto* outp = reinterpret_cast<unsigned char*>(st.plain.data());
  if (EVP_DecryptUpdate(st.ctx.get(), outp, &n,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      static_cast<std::size_t>(n) != ciphertext.size()) {
    OPENSSL_cleanse(st.plain.data(), st.plain.size());
    return base::Fail(base::Error("initialize cookie decryption"));
  }
  // Each block is XORed with the ciphertext block before it, the first with the IV.
  for (std::size_t i = 0; i < 16; ++i) outp[i] ^= static_cast<unsigned char>(iv[i]);
  for (std::size_t i = 16; i < ciphertext.size(); ++i)
    outp[i] ^= static_cast<unsigned char>(ciphertext[i - 16]);
  // The plaintext stays in the decryptor's buffer, wiped on every path out.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{st.plain};
  auto unpadded = unpaddedLength(std::string_view(st.plain.data(), ciphertext.size()), 16);
  if (!unpadded) return base::Fail(base::Error("encrypted value has invalid padding"));
  if (*unpadded < kLumrikCookieHashPrefixBytes)
    return base::Fail(base::Error("decrypted value is missing its domain hash"));
  if (st.host.empty() || st.host != hostKey) {
    SHA256(reinterpret_cast<const unsigned char*>(hostKey.data()), hostKey.size(), st.digest);
    st.host.assign(hostKey);
  }
  if (CRYPTO_memcmp(st.digest, st.plain.data(), kLumrikCookieHashPrefixBytes) != 0)
    return base::Fail(base::Error("decrypted value has an invalid domain hash"));
  const std::size_t length = *unpadded - kLumrikCookieHashPrefixBytes;
  if (length > value.capacity()) {
    // Growing would free the old buffer with an earlier value still in it.
    value.resize(value.capacity());
    OPENSSL_cleanse(value.data(), value.size());
    value.clear();
    value.shrink_to_fit();
    value.reserve(length);
  }
  value.assign(st.plain.data() + kLumrikCookieHashPrefixBytes, length);
  return {};
}

base::Result<std::string> DecryptLumrikCookieValue(std::string_view hostKey,
                                                   std::string_view protectedValue,
                                                   const CookieValueKey& key) {
  return CookieValueDecryptor(key).Decrypt(hostKey, protectedValue);
}

base::Result<bool> ParseSQLiteBool(std::int64_t v) {
  if (v == 0 || v == 1) return v == 1;
  return base::Fail(base::Errorf("invalid value {}", v));
}

namespace {

base::Result<std::string_view> exportSameSiteName(std::int64_t v) {
  switch (v) {
    case -1:
    case 3:
      return std::string_view("unspecified");
    case 0:
      return std::string_view("no_restriction");
    case 1:
      return std::string_view("lax");
    case 2:
      return std::string_view("strict");
    default:
      return base::Fail(base::Errorf("invalid SameSite value {}", v));
  }
}

void appendChromiumMicrosAsUnixSeconds(std::string& out, std::int64_t micros) {
  // In 128 bits: the offset would overflow for the oldest representable times. The
  // magnitude is below 2^63 plus the offset, so it divides in 64 bits.
  __int128 u = static_cast<__int128>(micros) - kChromiumEpochOffsetMicros;
  bool negative = u < 0;
  const auto a = static_cast<std::uint64_t>(negative ? -u : u);
  const std::uint64_t whole = a / 1000000;
  auto frac = static_cast<unsigned>(a % 1000000);
  char buf[48];
  char* p = buf;
  if (negative) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, whole).ptr;
  if (frac != 0) {
    *p++ = '.';
    for (unsigned div = 100000; frac != 0; div /= 10) {
      *p++ = static_cast<char>('0' + frac / div);
      frac %= div;
    }
  }
  out.append(buf, p);
}

}  // namespace

base::Result<std::string> ExportSameSite(std::int64_t v) {
  return std::string(LUMRIK_TRY(exportSameSiteName(v)));
}

std::string ChromiumMicrosToUnixSeconds(std::int64_t micros) {
  std::string out;
  appendChromiumMicrosAsUnixSeconds(out, micros);
  return out;
}

base::Result<std::int64_t> TimeToChromiumMicros(Clock::time_point t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  constexpr std::int64_t kMax =
      std::numeric_limits<std::int64_t>::max() - kChromiumEpochOffsetMicros;
  if (micros > kMax)
    return base::Fail(base::Error("current time is outside Chromium's supported range"));
  return micros + kChromiumEpochOffsetMicros;
}

base::Result<std::string> ReadOnlySQLiteDSN(std::string_view databasePath) {
  std::string path = LUMRIK_TRY(base::file::AbsolutePath(databasePath));
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!path.starts_with("/")) path.insert(0, "/");  // a drive or share name
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    uri += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro";
}

base::Result<cookiedoc::Cookie> ParseExportedCookie(const CookieDatabaseRow& row,
                                                    const CookieValueKey& key) {
  CookieValueDecryptor decryptor(key);
  cookiedoc::Cookie c;
  LUMRIK_TRY(ParseExportedCookie(row, decryptor, c));
  return c;
}

base::Result<> ParseExportedCookie(const CookieDatabaseRow& row, CookieValueDecryptor& decryptor,
                                   cookiedoc::Cookie& c) {
  return parseFields(rowFields{.domain = row.domain,
                               .name = row.name,
                               .plaintextValue = row.plaintextValue,
                               .encryptedValue = row.encryptedValue,
                               .path = row.path,
                               .topFrameSiteKey = row.topFrameSiteKey,
                               .expiresUTC = row.expiresUTC,
                               .persistent = row.persistent,
                               .secure = row.secure,
                               .httpOnly = row.httpOnly,
                               .sameSite = row.sameSite,
                               .hasCrossSiteAncestor = row.hasCrossSiteAncestor,
                               .sourceScheme = row.sourceScheme,
                               .sourcePort = row.sourcePort},
                     decryptor, c);
}

namespace {

base::Result<> parseFields(const rowFields& row, CookieValueDecryptor& decryptor,
                           cookiedoc::Cookie& c) {
  if (row.domain.empty()) return base::Fail(base::Error("domain is empty"));
  if (!base::text::ValidUTF8(row.domain) || !base::text::ValidUTF8(row.name) ||
      !base::text::ValidUTF8(row.path) || !base::text::ValidUTF8(row.topFrameSiteKey))
    return base::Fail(base::Error("text field is not valid UTF-8"));
  if (!row.plaintextValue.empty())
    return base::Fail(base::Error("plaintext cookie value is present"));
  bool persistent = LUMRIK_TRY_WRAP(ParseSQLiteBool(row.persistent), "persistent flag");
  bool secure = LUMRIK_TRY_WRAP(ParseSQLiteBool(row.secure), "secure flag");
  bool httpOnly = LUMRIK_TRY_WRAP(ParseSQLiteBool(row.httpOnly), "HTTP-only flag");
  bool crossSite =
      LUMRIK_TRY_WRAP(ParseSQLiteBool(row.hasCrossSiteAncestor), "partition ancestor flag");
  std::string_view sameSite = LUMRIK_TRY(exportSameSiteName(row.sameSite));
  LUMRIK_TRY(decryptor.DecryptTo(row.domain, row.encryptedValue, c.value));
  if (!base::text::ValidUTF8(c.value))
    return base::Fail(base::Error("decrypted value is not valid UTF-8"));

  c.domain = row.domain;
  c.expirationDate.clear();
  if (persistent) appendChromiumMicrosAsUnixSeconds(c.expirationDate, row.expiresUTC);
  c.hostOnly = !row.domain.starts_with(".");
  c.httpOnly = httpOnly;
  c.name = row.name;
  c.path = row.path;
  c.sameSite = sameSite;
  c.secure = secure;
  c.session = !persistent;
  c.storeId = "0";
  if (row.topFrameSiteKey.empty()) {
    c.partitionKey.reset();
  } else {
    if (!c.partitionKey) c.partitionKey.emplace();
    c.partitionKey->topLevelSite = row.topFrameSiteKey;
    c.partitionKey->hasCrossSiteAncestor = crossSite;
  }
  return {};
}

}  // namespace

base::Result<std::string> ExportCookies(std::string_view profileDir, Clock::time_point now,
                                        const std::optional<CookieValueKey>& key) {
  auto exported = LUMRIK_TRY(ExportCookieDatabase(profileDir, now, key));
  return std::move(exported.document);
}

base::Result<CookieExport> ExportCookieDatabase(std::string_view profileDirText,
                                                Clock::time_point now,
                                                const std::optional<CookieValueKey>& key) {
  if (profileDirText.empty())
    return base::Fail(base::Error("export cookies: profile directory is empty"));
  if (!key) return base::Fail(base::Wrap(ErrCookieSyncUnavailable, "export cookies"));
  const std::string profileDir(profileDirText);
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(profileDir),
                  "export cookies: validate profile directory");
  const std::string networkDir = (base::PathFromUTF8(profileDir) / "Network").string();
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(networkDir),
                  "export cookies: validate network directory");
  LUMRIK_TRY_WRAP(EnsureCookieImportConsumed(networkDir), "export cookies");
  const std::string dbPath = (base::PathFromUTF8(networkDir) / "Cookies").string();
  LUMRIK_TRY_WRAP(base::file::RejectPathReparsePoints(dbPath),
                  "export cookies: validate database path");
  auto info = LUMRIK_TRY_WRAP(base::file::InspectEntry(dbPath), "export cookies: inspect database");
  if (!info) return CookieExport{.document = "[]"};
  if (!info->Regular())
    return base::Fail(base::Error("export cookies: database is not a regular file"));
  auto nowMicros = TimeToChromiumMicros(now);
  if (!nowMicros)
    return base::Fail(
        base::Error("export cookies: current time is outside Chromium's supported range"));
  std::string uri =
      LUMRIK_TRY_WRAP(ReadOnlySQLiteDSN(dbPath), "export cookies: prepare database path");

  Database db;
  LUMRIK_TRY_WRAP(db.Open(uri), "export cookies: open database");
  auto document = readDatabase(db, *nowMicros, *key);
  auto closed = db.Close();
  if (!document) return document;
  if (!closed) return base::Fail(base::Wrap(closed.error(), "export cookies: close database"));
  return document;
}

}  // namespace lumrik::profilesync

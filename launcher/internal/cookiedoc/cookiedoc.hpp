// The cookie document: a JSON array of chrome.cookies.Cookie records (without `url`),
// normalised to the rules under which Chromium stores cookies before it is stored,
// sent or handed to the browser as its cookie import.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::cookiedoc {

inline constexpr std::size_t MaximumJSONSize = 16777216;

using ErrorKind = std::string;
inline constexpr std::string_view KindInvalidCookieJSON = "invalid_cookie_json";
inline constexpr std::string_view KindCookieFileTooLarge = "cookie_file_too_large";
inline constexpr std::string_view KindDuplicateCookie = "duplicate_cookie";

// The refusal of a document. It travels as the detail of a base::Error whose text is
// Text(), so callers can wrap it and still find the kind with ErrorKindOf.
struct Error {
  ErrorKind Kind;
  int Index = -1;  // offending record, -1 when the document as a whole is at fault
  std::string Field;
  std::string Reason;

  std::string Text() const;
  base::Error AsError() const;
};

using Clock = std::chrono::system_clock;

// Both drop persistent cookies that expire at or before now; the two names only mark
// the direction at the call sites.
base::Result<std::string> NormalizeForRead(std::string_view document, Clock::time_point now);
base::Result<std::string> NormalizeForWrite(std::string_view document, Clock::time_point now);

// The browser's import document {"version":1,"mode":"replace_all","cookies":[...]};
// cookies that expire within the next 60 seconds are left out.
base::Result<std::string> MarshalImport(std::string_view document, Clock::time_point now);

// The kind of the first cookie document refusal in err's chain, empty when there is none.
ErrorKind ErrorKindOf(const base::Error& err);

// One record in the output member order, shared with the export from the browser's
// cookie database so that both write the same shape.
struct PartitionKey {
  std::string topLevelSite;
  bool hasCrossSiteAncestor = false;
};
struct Cookie {
  std::string domain;
  std::string expirationDate;  // a JSON number text; empty for session cookies
  bool hostOnly = false;
  bool httpOnly = false;
  std::string name;
  std::string path;
  std::string sameSite;
  bool secure = false;
  bool session = false;
  std::string storeId;
  std::string value;
  std::optional<PartitionKey> partitionKey;
};

// Appends the record as compact JSON. An empty topLevelSite is left out unless
// keepEmptySite is set (the export writes it always).
void AppendCookieJSON(std::string& out, const Cookie& cookie, bool keepEmptySite = false);

// The identities seen so far, each with the index of its first record, kept in one text
// with an open-addressed index over it: no allocation per record.
class IdentitySet {
 public:
  explicit IdentitySet(std::size_t expected = 0);
  // The index of an earlier record with this key; otherwise the key is added for index.
  std::optional<std::size_t> Insert(std::string_view key, std::size_t index);

 private:
  // Slots are small so that the index stays in cache; the keys' places lie beside it.
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = kFree;
  };
  struct Entry {
    std::size_t offset, length, index;
  };
  void Grow();
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::string keys_;
};

// Reads single records as a document's normalisation reads them, keeping the rule results
// between calls: for a caller that judges many records one at a time.
class RecordReader {
 public:
  RecordReader();
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // An opaque key of the identity under which a document tells the record (as
  // AppendCookieJSON writes it with keepEmptySite) from others; nullopt when a document of
  // it alone would be refused or left empty at now. Valid until the next call.
  std::optional<std::string_view> Identity(const Cookie& cookie, Clock::time_point now);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumrik::cookiedoc

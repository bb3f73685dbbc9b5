/*
 * Turns a JSON array of browser cookies into checked, compact JSON and derives a key that
 * identifies each cookie. One pass reads a record into slots that view the input, applies the
 * cookie rules, compares its key with the earlier ones and appends it to the output. The first
 * error ends the pass without a partial result, while a record that has expired by the cutoff is
 * merely left out. Buffers and rule caches are shared from record to record, so a record must
 * reset what it reads. RecordReader applies the same rules to one Cookie held in memory.
 */
#include "launcher/internal/cookiedoc/cookiedoc.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "launcher/internal/cookiedoc/jsonscan.hpp"
#include "launcher/internal/cookiedoc/rules.hpp"

namespace lumrik::cookiedoc {
namespace {

using jsonscan::Kind;
using jsonscan::Member;

// Counts the bytes of name and value together: a name of 96 and a value of 4000 just pass, and one
// byte more is refused.
constexpr std::size_t maximumCookieNameValueSize = 4096;
// Seconds from the start of 1601 to the start of 1970, subtracted below to move a limit from the
// first epoch to the second.
constexpr double chromiumEpochOffsetSeconds = 11644473600.0;
// The signed 64-bit range of microseconds since 1601, in seconds since 1970.
constexpr double kMinExpiration = -9235016510454.775;
constexpr double kMaxExpiration = 9211727563254.775;
constexpr std::chrono::seconds kImportLeeway{60};

// This holds although the literals differ in their last digits: near 9.2e12 neighbouring doubles
// lie about 0.002 apart, so both sides round to the same value.
static_assert(kMaxExpiration == 9223372036854.775807 - chromiumEpochOffsetSeconds);

// One instance serves a whole document and still holds the previous record when the next arrives,
// so normalizeCookie must overwrite or clear whatever is read afterwards.
struct normalizedCookie {
  Cookie cookie;
  double expiration = 0;  // seconds since 1970; 0 for session cookies
  PartitionKey spareKey;  // the last record's, to reuse its text
};

// The index is the record's zero-based position in the array, expired records included.
Error invalid(int index, std::string field, std::string reason) {
  return Error{std::string(KindInvalidCookieJSON), index, std::move(field), std::move(reason)};
}
// For errors of the document as a whole: index -1 makes Error::Text leave out the cookie position.
Error whole(std::string_view kind, std::string reason) {
  return Error{std::string(kind), -1, "", std::move(reason)};
}

// Texts are written with the product's escapes (<, >, &, U+2028, U+2029). Printable ASCII
// without any of them, nearly every cookie text, is copied as it is; anything else goes
// through the encoder.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Every byte is looked at, with no early exit; an empty text is plain.
bool plainText(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) plain &= kPlain[c];
  return plain;
}

void AppendJSONString(std::string& out, std::string_view s) {
  if (!plainText(s)) {
    out += base::json::Encode(base::json::Json(std::string(s)));
    return;
  }
  // The buffer grows once, by the text and its two quotes, so abc adds five bytes.
  const std::size_t at = out.size();
  out.resize(at + s.size() + 2);
  char* p = out.data() + at;
  *p = '"';
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = '"';
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         base::text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The members the rules read, each in its slot. A record from a document fills them from
// its JSON members (the later of two members with one name counts); a Cookie fills them
// with texts that need no decoding.
enum Field {
  fDomain,
  fName,
  fPath,
  fValue,
  fHostOnly,
  fHttpOnly,
  fSecure,
  fSession,
  fExpirationDate,
  fSameSite,
  fURL,
  fStoreId,
  fPartitionKey,
  fTopLevelSite,  // of the partition key
  fHasCrossSiteAncestor,
  kFieldCount
};

// Indexed by Field, so the order must match the enum. These names appear in error messages; the
// two dotted ones are nested members and are not matched against the input in this form.
constexpr std::string_view kFieldNames[kFieldCount] = {"domain",
                                                       "name",
                                                       "path",
                                                       "value",
                                                       "hostOnly",
                                                       "httpOnly",
                                                       "secure",
                                                       "session",
                                                       "expirationDate",
                                                       "sameSite",
                                                       "url",
                                                       "storeId",
                                                       "partitionKey",
                                                       "partitionKey.topLevelSite",
                                                       "partitionKey.hasCrossSiteAncestor"};

// name == word for a literal word whose length the caller has matched: a fixed-length
// compare the compiler inlines.
template <std::size_t N>
bool is(std::string_view name, const char (&word)[N]) {
  return std::memcmp(name.data(), word, N - 1) == 0;
}

// The switch on length is what lets is() compare a fixed number of bytes: a word listed under too
// short a length would be compared past the end of the name. Matching is case-sensitive. A name
// outside the list gives nothing, and fromMembers then ignores the member.
std::optional<Field> recordField(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (is(name, "url")) return fURL;
      break;
    case 4:
      if (is(name, "name")) return fName;
      if (is(name, "path")) return fPath;
      break;
    case 5:
      if (is(name, "value")) return fValue;
      break;
    case 6:
      if (is(name, "domain")) return fDomain;
      if (is(name, "secure")) return fSecure;
      break;
    case 7:
      if (is(name, "session")) return fSession;
      if (is(name, "storeId")) return fStoreId;
      break;
    case 8:
      if (is(name, "hostOnly")) return fHostOnly;
      if (is(name, "httpOnly")) return fHttpOnly;
      if (is(name, "sameSite")) return fSameSite;
      break;
    case 12:
      if (is(name, "partitionKey")) return fPartitionKey;
      break;
    case 14:
      if (is(name, "expirationDate")) return fExpirationDate;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// For a JSON string the raw token still has its quotes, which the readers strip; a plain slot
// holds the text alone. An object slot marked plain has no token at all, since its members already
// sit in their own slots.
struct Slot {
  std::string_view raw;  // the JSON token, or the text itself when plain
  Kind kind = Kind::Null;
  bool present = false;
  bool plain = false;
  bool escaped = false;  // a JSON string token with escapes
};

// Holds views and owns no text, so the document or Cookie it was filled from must outlive every
// read. The setters and fromMembers store values unchecked; a wrong kind comes to light only when
// text, textView or boolean reads the slot.
class Record {
 public:
  void clear() { slots_.fill(Slot{}); }

  void fromMembers(const std::vector<Member>& members) {
    // Without this, a member missing from this record would be answered with the value of the
    // record before it.
    clear();
    for (const Member& m : members)
      if (auto f = recordField(m.name)) slots_[*f] = Slot{m.raw, m.kind, true, false, m.escaped};
  }
  // The partition key's own members; the object was validated with the record.
  void partitionKeyFrom(const std::vector<Member>& members) {
    slots_[fTopLevelSite] = Slot{};
    slots_[fHasCrossSiteAncestor] = Slot{};
    for (const Member& m : members) {
      if (m.name == "topLevelSite")
        slots_[fTopLevelSite] = Slot{m.raw, m.kind, true, false, m.escaped};
      else if (m.name == "hasCrossSiteAncestor")
        slots_[fHasCrossSiteAncestor] = Slot{m.raw, m.kind, true, false, m.escaped};
    }
  }
  void setText(Field f, std::string_view text) { slots_[f] = Slot{text, Kind::String, true, true}; }
  void setBool(Field f, bool v) { slots_[f] = Slot{{}, v ? Kind::True : Kind::False, true, false}; }
  void setNumber(Field f, std::string_view raw) {
    slots_[f] = Slot{raw, Kind::Number, true, false};
  }
  // An object whose members are set as fields of their own.
  void setObject(Field f) { slots_[f] = Slot{{}, Kind::Object, true, true}; }

  const Slot* find(Field f) const { return slots_[f].present ? &slots_[f] : nullptr; }

  // The member; when it is absent, a required one (no `present` asked for) is an error.
  const Slot* lookup(int index, Field f, bool* present, std::optional<Error>& err) const {
    const Slot* m = find(f);
    // Passing present marks the member as optional: its absence then gives neither a slot nor an
    // error, and the caller's output variable keeps the value it had.
    if (present) *present = m != nullptr;
    if (!m && !present) err = invalid(index, std::string(kFieldNames[f]), "is required");
    return m;
  }

  // A text member; JSON null reads as the empty text.
  std::optional<Error> text(int index, Field f, std::string& out, bool* present = nullptr) const {
    std::optional<Error> err;
    const Slot* m = lookup(index, f, present, err);
    if (!m) return err;
    if (m->kind == Kind::Null) {
      out.clear();
    } else if (m->plain) {
      out.assign(m->raw);
    } else if (m->kind == Kind::String && !m->escaped) {
      // Drops the surrounding quotes: the token "lax" is five bytes long, and the three from
      // offset 1 are the text.
      out.assign(m->raw.substr(1, m->raw.size() - 2));
    } else if (m->kind == Kind::String) {
      jsonscan::DecodeString(m->raw, out);
    } else {
      return invalid(index, std::string(kFieldNames[f]), "must be a string");
    }
    return std::nullopt;
  }

  // The same as a view: into the document or the record where the text needs no decoding,
  // else into scratch.
  std::optional<Error> textView(int index, Field f, std::string_view& out, std::string& scratch,
                                bool* present = nullptr) const {
    std::optional<Error> err;
    const Slot* m = lookup(index, f, present, err);
    if (!m) return err;
    if (m->kind == Kind::Null) {
      out = {};
    } else if (m->plain) {
      out = m->raw;
    } else if (m->kind == Kind::String && !m->escaped) {
      out = m->raw.substr(1, m->raw.size() - 2);
    } else if (m->kind == Kind::String) {
      jsonscan::DecodeString(m->raw, scratch);
      // The view now points into scratch, so it has to be used up before the same buffer serves
      // another decode.
      out = scratch;
    } else {
      return invalid(index, std::string(kFieldNames[f]), "must be a string");
    }
    return std::nullopt;
  }

  // A boolean member; JSON null reads as false.
  std::optional<Error> boolean(int index, Field f, bool& out, bool* present = nullptr) const {
    std::optional<Error> err;
    const Slot* m = lookup(index, f, present, err);
    if (!m) return err;
    if (m->kind == Kind::True || m->kind == Kind::False || m->kind == Kind::Null) {
      // True only for the JSON literal true; false and null both end up as false.
      out = m->kind == Kind::True;
      return std::nullopt;
    }
    return invalid(index, std::string(kFieldNames[f]), "must be a boolean");
  }

 private:
  std::array<Slot, kFieldCount> slots_{};
};

// The results of one rule per exact input text, direct-mapped: a document holds many
// cookies of one site, and the public-suffix look-ups are the dear part of the domain and
// site rules. Slots keep their strings' capacity, so a miss allocates nothing once warm.
template <class R, std::optional<R> (*Rule)(std::string_view)>
class RuleCache {
 public:
  // The hash picks one of 256 slots, and another input that lands on the same slot replaces its
  // content. The returned pointer is therefore good only until the next call on this cache. Null
  // means that the rule refused the input, and refusals are cached like results.
  const R* get(std::string_view raw) {
    Slot& slot = slots_[std::hash<std::string_view>{}(raw) % slots_.size()];
    // The filled flag tells an unused slot from one that has cached the empty text; comparing the
    // inputs alone would take the first for the second and skip the rule.
    if (!slot.filled || slot.input != raw) {
      slot.input.assign(raw);
      slot.result = Rule(raw);
      slot.filled = true;
    }
    return slot.result ? &*slot.result : nullptr;
  }

 private:
  struct Slot {
    bool filled = false;
    std::string input;
    std::optional<R> result;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(256);
};

// What one normalisation reuses from record to record.
struct Scratch {
  std::vector<Member> members, partitionMembers;
  Record record;
  // The text buffer backs the decoded domain, path and partition site in turn, each passed to its
  // rule before the next is read. The key buffer holds the last result of chromeCookieKey.
  std::string text, key;
  RuleCache<NormalizedDomain, NormalizeDomain> domains;
  RuleCache<std::string, NormalizeTopLevelSite> sites;
  RuleCache<std::string, NormalizeCookiePath> paths;

  const NormalizedDomain* domain(std::string_view raw) { return domains.get(raw); }
  const std::string* topLevelSite(std::string_view raw) { return sites.get(raw); }
  const std::string* path(std::string_view raw) { return paths.get(raw); }
};

// Checks run in a fixed order, and the first that fails decides the message: a value starting with
// a tab is reported as padded, while a tab in the middle is reported as a character that is not
// allowed. An equals sign is refused in a name but accepted in a value.
std::optional<Error> validateNameAndValue(int i, std::string_view name, std::string_view value) {
  if (name.empty() && value.empty())
    return invalid(i, "name", "name and value cannot both be empty");
  if (name.size() + value.size() > maximumCookieNameValueSize)
    return invalid(i, "value", "name and value exceed Chromium's size limit");
  auto padded = [](std::string_view s) {
    return !s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
  };
  if (padded(name)) return invalid(i, "name", "has leading or trailing whitespace");
  if (padded(value)) return invalid(i, "value", "has leading or trailing whitespace");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == ';' || c == '=')
      return invalid(i, "name", "contains a character Chromium does not allow");
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || c == ';')
      return invalid(i, "value", "contains a character Chromium does not allow");
  // A cookie without a name is sent as its bare value, so a value such as __Secure-a=1 would look
  // to a server like a cookie of that name which had met the prefix rules.
  if (name.empty() && (startsWithFold(value, "__host-") || startsWithFold(value, "__secure-")))
    return invalid(i, "value", "contains a hidden Cookie prefix");
  return std::nullopt;
}

// Needs the normalised path and all flags in place, so normalizeCookie calls it last. Prefixes are
// compared without regard to case.
bool validateCookiePrefix(const Cookie& c) {
  std::string_view n = c.name;
  if (!n.starts_with("__")) return true;  // every prefix begins so, in any case
  bool rootPath = c.path == "/";
  // The longer prefix must be tested before __Host-, which it also begins with; in the other order
  // such a name would pass without httpOnly.
  if (startsWithFold(n, "__Host-Http-")) return c.secure && c.httpOnly && c.hostOnly && rootPath;
  if (startsWithFold(n, "__Http-")) return c.secure && c.httpOnly;
  if (startsWithFold(n, "__Host-")) return c.secure && c.hostOnly && rootPath;
  if (startsWithFold(n, "__Secure-")) return c.secure;
  return true;
}

// Reads out.cookie.session, so the session flag must be set first. A session cookie may not carry
// the member at all, not even as null, and a persistent one must have it.
std::optional<Error> normalizeExpiration(int i, const Record& rec, normalizedCookie& out) {
  const Slot* m = rec.find(fExpirationDate);
  if (out.cookie.session) {
    if (m) return invalid(i, "expirationDate", "must be omitted for session Cookies");
    out.expiration = 0;
    return std::nullopt;
  }
  if (!m) return invalid(i, "expirationDate", "is required for persistent Cookies");
  if (m->kind != Kind::Number) return invalid(i, "expirationDate", "must be a finite number");
  double v = 0;
  const char* first = m->raw.data();
  const char* last = first + m->raw.size();
  auto [p, ec] = std::from_chars(first, last, v);
  // from_chars reports overflow and underflow alike and leaves v as it was, so strtod tells them
  // apart: 1e999 becomes infinite and is refused below, 1e-999 becomes zero and goes on. The copy
  // supplies the terminating null that strtod needs and a view lacks.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is not finite.
    v = std::strtod(std::string(m->raw).c_str(), nullptr);
  } else if (ec != std::errc() || p != last) {
    return invalid(i, "expirationDate", "must be a finite number");
  }
  if (!std::isfinite(v)) return invalid(i, "expirationDate", "must be a finite number");
  // Both limits are themselves excluded.
  if (!(v > kMinExpiration && v < kMaxExpiration))
    return invalid(i, "expirationDate", "is outside Chromium's supported range");
  // Keeps the number as it was spelled, so it is written back without a change of digits; the
  // double serves only for comparisons.
  out.cookie.expirationDate.assign(m->raw);
  out.expiration = v;
  return std::nullopt;
}

// Gives the cookie a partition key only if the record has the member. Both nested members are
// optional: a missing site stays empty and a missing flag stays false. A site that is present goes
// through the site rule even when it is empty or null.
std::optional<Error> normalizePartitionKey(int i, Scratch& s, normalizedCookie& out) {
  Record& rec = s.record;
  const Slot* m = rec.find(fPartitionKey);
  if (!m) return std::nullopt;
  if (m->kind != Kind::Object) return invalid(i, "partitionKey", "must be a JSON object");
  // A record from a document still has the nested object as raw text, which is parsed here. For a
  // Cookie, fillRecord has already set the nested slots, and there is no text to scan.
  if (!m->plain) {
    jsonscan::Scanner nested(m->raw);
    (void)nested.Object(s.partitionMembers);  // validated with the record
    rec.partitionKeyFrom(s.partitionMembers);
  }
  // Kept from record to record: only its text is replaced.
  PartitionKey& key = out.cookie.partitionKey.emplace(std::move(out.spareKey));
  // The reused key still carries the last record's values, which an absent member would otherwise
  // leave in place.
  key.topLevelSite.clear();
  key.hasCrossSiteAncestor = false;
  bool present = false;
  std::string_view site;
  if (auto err = rec.textView(i, fTopLevelSite, site, s.text, &present)) return err;
  if (present) {
    auto normalized = s.topLevelSite(site);
    if (!normalized) return invalid(i, "partitionKey.topLevelSite", "is invalid");
    key.topLevelSite = *normalized;
  }
  if (auto err = rec.boolean(i, fHasCrossSiteAncestor, key.hasCrossSiteAncestor, &present))
    return err;
  return std::nullopt;
}

// One record's members, already parsed, into out (whose strings are reused).
// The record in s.record into out (whose strings are reused).
std::optional<Error> normalizeCookie(int i, Scratch& s, normalizedCookie& out) {
  const Record& rec = s.record;
  Cookie& c = out.cookie;
  c.expirationDate.clear();
  // Parks the previous key's string for reuse and empties the optional, so that a record without a
  // partition key does not inherit one.
  if (c.partitionKey) {
    out.spareKey = std::move(*c.partitionKey);
    c.partitionKey.reset();
  }
  out.expiration = 0;

  std::string_view text;
  if (auto err = rec.textView(i, fDomain, text, s.text)) return err;
  // The pointer leads into the domain cache and is read again for the hostOnly check below, so no
  // other domain may be looked up in between. The path look-up uses a cache of its own.
  const auto* nd = s.domain(text);
  if (!nd) return invalid(i, "domain", "is invalid");
  c.domain = nd->domain;

  if (auto err = rec.text(i, fName, c.name)) return err;
  if (auto err = rec.textView(i, fPath, text, s.text)) return err;
  const auto* np = s.path(text);
  if (!np) return invalid(i, "path", "must be an absolute Cookie path");
  c.path = *np;
  if (auto err = rec.text(i, fValue, c.value)) return err;
  if (auto err = validateNameAndValue(i, c.name, c.value)) return err;

  if (auto err = rec.boolean(i, fHostOnly, c.hostOnly)) return err;
  // The flag is not free to choose: it has to agree with what the domain rule derived from the
  // domain text.
  if (c.hostOnly != nd->hostOnly) return invalid(i, "hostOnly", "does not match domain");
  if (auto err = rec.boolean(i, fHttpOnly, c.httpOnly)) return err;
  if (auto err = rec.boolean(i, fSecure, c.secure)) return err;
  if (auto err = rec.boolean(i, fSession, c.session)) return err;
  if (auto err = normalizeExpiration(i, rec, out)) return err;

  if (auto err = rec.text(i, fSameSite, c.sameSite)) return err;
  if (c.sameSite != "no_restriction" && c.sameSite != "lax" && c.sameSite != "strict" &&
      c.sameSite != "unspecified")
    return invalid(i, "sameSite", "is invalid");
  // Presence alone is refused, even with null. This is why url has a slot when other unknown
  // members are passed over.
  if (rec.find(fURL)) return invalid(i, "url", "is not part of chrome.cookies.Cookie");
  if (auto err = rec.text(i, fStoreId, c.storeId)) return err;
  if (c.storeId.empty()) return invalid(i, "storeId", "must not be empty");

  if (auto err = normalizePartitionKey(i, s, out)) return err;
  // Can be checked only here, once both the secure flag and the partition key are known.
  if (c.partitionKey && !c.secure)
    return invalid(i, "partitionKey", "partitioned Cookies must be Secure");
  if (!validateCookiePrefix(c))
    return invalid(i, "name", "Cookie prefix requirements are not satisfied");
  return std::nullopt;
}

// chromeCookieKey into key, length-prefixed so that no two identities share one key.
void chromeCookieKey(const Cookie& c, std::string& key) {
  // An empty text, not a null view: its bytes are copied.
  const std::string_view site =
      c.partitionKey ? std::string_view(c.partitionKey->topLevelSite) : std::string_view("");
  // Used only to size the buffer; the calls below set the order. Store 0, domain example.com, name
  // a and path / without a partition give 1:011:example.com-0:-1:a1:/ as the key.
  const std::string_view parts[] = {c.storeId, c.domain, site, c.name, c.path};
  // Each part with up to twenty digits and a colon, and the two flags.
  std::size_t size = 2;
  // The buffer is sized for the longest possible lengths, because add writes through a bare
  // pointer with no bounds check; the final resize cuts off the unused rest. A part added below
  // must be counted here as well.
  for (std::string_view part : parts) size += part.size() + 21;
  key.resize(size);
  char* p = key.data();
  auto add = [&p](std::string_view s) {
    p = std::to_chars(p, p + 20, s.size()).ptr;
    *p++ = ':';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  add(c.storeId);
  add(c.domain);
  *p++ = c.partitionKey ? 'P' : '-';
  add(site);
  *p++ = c.partitionKey && c.partitionKey->hasCrossSiteAncestor ? 'X' : '-';
  add(c.name);
  add(c.path);
  key.resize(static_cast<std::size_t>(p - key.data()));
}

// Whole seconds and the remainder are converted apart, because a present-day nanosecond count is
// too large for a double to hold exactly. 1700000000500000000 ns gives 1700000000 and 0.5. Before
// 1970 both parts are negative, so the sum is still right.
double unixSeconds(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto rem = ns % 1000000000;
  return static_cast<double>(secs) + static_cast<double>(rem) / 1e9;
}

// The record at the scanner's position, parsed and normalised into nc.
std::optional<Error> readRecord(jsonscan::Scanner& sc, int index, Scratch& scratch,
                                normalizedCookie& nc) {
  if (sc.Peek() != '{') {
    // Value is run only to tell the two errors apart: broken JSON, or sound JSON of another type.
    if (!sc.Value()) return invalid(index, "", "entry is not valid JSON");
    return invalid(index, "", "entry must be a JSON object");
  }
  if (!sc.Object(scratch.members)) return invalid(index, "", "entry is not valid JSON");
  scratch.record.fromMembers(scratch.members);
  return normalizeCookie(index, scratch, nc);
}

// The comparison is strict, so a cookie that expires exactly at the limit is left out. Session
// cookies carry expiration 0 and must be accepted before it is compared.
bool outlives(const normalizedCookie& nc, double limit) {
  return nc.cookie.session || nc.expiration > limit;
}

// One pass over the document: each record is parsed, normalised, checked against the
// identities before it and written straight to out as compact JSON, or taken back off
// when it does not outlive the cutoff. out arrives holding what goes before the array.
base::Result<std::string> normalizeDocument(std::string_view doc, Clock::time_point cutoff,
                                            std::string out) {
  if (doc.size() > MaximumJSONSize)
    return base::Fail(whole(KindCookieFileTooLarge, "document exceeds the maximum size").AsError());
  if (!base::text::ValidUTF8(doc))
    return base::Fail(whole(KindInvalidCookieJSON, "document is not valid UTF-8").AsError());
  jsonscan::Scanner sc(doc);
  sc.SkipSpace();
  if (sc.Peek() != '[')
    return base::Fail(whole(KindInvalidCookieJSON, "document must be a JSON array").AsError());
  sc.Advance();

  const double limit = unixSeconds(cutoff);
  // The normalised form is about as long as the input; records seldom take under 64 bytes.
  out.reserve(out.size() + doc.size() + 2);
  out += '[';
  const std::size_t arrayStart = out.size();
  Scratch scratch;
  // A guess of one record per 256 bytes; the set grows when there are more.
  IdentitySet seen(doc.size() / 256);
  normalizedCookie nc;
  // The size limit counts every record, expired ones included.
  std::size_t total = 2;
  int index = 0;
  for (;; ++index) {
    sc.SkipSpace();
    // A closing brace also leaves the loop, so that the check after it reports the missing array
    // delimiter rather than a bad entry.
    if (sc.AtEnd() || sc.Peek() == ']' || sc.Peek() == '}') break;
    if (index > 0) {
      if (sc.Peek() != ',')
        return base::Fail(invalid(index, "", "entry is not valid JSON").AsError());
      // Once a comma is consumed a record must follow, since the closing bracket is not looked for
      // again before readRecord.
      sc.Advance();
      sc.SkipSpace();
    }
    if (auto err = readRecord(sc, index, scratch, nc)) return base::Fail(err->AsError());
    chromeCookieKey(nc.cookie, scratch.key);
    // Runs before the expiry test, so a duplicate is an error even if one or both of the records
    // have expired.
    if (auto first = seen.Insert(scratch.key, static_cast<std::size_t>(index)))
      return base::Fail(Error{std::string(KindDuplicateCookie), index, "",
                              fmt::format("duplicates cookie {}", *first)}
                            .AsError());
    const std::size_t before = out.size();
    // Tests for output rather than for index: if record 0 was dropped, record 1 is the first one
    // written and takes no comma.
    if (before > arrayStart) out += ',';
    const std::size_t recordStart = out.size();
    AppendCookieJSON(out, nc.cookie);
    // The added one stands for a comma. Two records of 100 bytes give 2 + 101 + 101 = 204, and the
    // check after the loop takes off the comma too many, leaving 203 for both records, one comma
    // and the brackets.
    total += out.size() - recordStart + 1;
    // Going back to the size before the comma removes the separator together with the record.
    if (!outlives(nc, limit)) out.resize(before);
  }
  if (sc.Peek() != ']')
    return base::Fail(
        whole(KindInvalidCookieJSON, "document must end with a JSON array delimiter").AsError());
  sc.Advance();
  sc.SkipSpace();
  if (!sc.AtEnd())
    return base::Fail(whole(KindInvalidCookieJSON, "document contains trailing data").AsError());
  if (total - (index == 0 ? 0 : 1) > MaximumJSONSize)
    return base::Fail(
        whole(KindCookieFileTooLarge, "normalized document exceeds the maximum size").AsError());
  out += ']';
  return out;
}

}  // namespace

// The table size stays a power of two, so that a mask can replace the modulo, and at least twice
// the expected count. For 100 entries it doubles from 64 to 256.
IdentitySet::IdentitySet(std::size_t expected) {
  std::size_t n = 64;
  while (n < expected * 2) n *= 2;
  slots_.resize(n);
  entries_.reserve(expected);
}

// Returns nothing when the key is new, else the index stored with its first occurrence. Keys lie
// end to end in one string and entries refer to them by offset, so they stay valid when that
// string reallocates.
std::optional<std::size_t> IdentitySet::Insert(std::string_view key, std::size_t index) {
  // At most half the slots are ever in use, so the probe loop below always meets a free one and
  // ends. With 64 slots, the call made when 32 entries are stored grows the table first.
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  const auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry == kFree) {
      s = Slot{h, static_cast<std::uint32_t>(entries_.size())};
      entries_.push_back(Entry{keys_.size(), key.size(), index});
      keys_ += key;
      return std::nullopt;
    }
    // Different keys can share a 32-bit hash, so equal hashes still need the full comparison
    // below.
    if (s.hash != h) continue;
    const Entry& e = entries_[s.entry];
    if (std::string_view(keys_).substr(e.offset, e.length) == key) return e.index;
  }
}

void IdentitySet::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  // The stored hashes are enough to place the slots again. No keys are compared, because the
  // entries are known to differ, and the entries themselves do not move.
  for (const Slot& s : old) {
    if (s.entry == kFree) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].entry != kFree) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

struct RecordReader::State {
  Scratch scratch;
  normalizedCookie nc;
  std::string json;
};

RecordReader::RecordReader() : state_(std::make_unique<State>()) {}
// Defined where State is complete, which deleting it requires.
RecordReader::~RecordReader() = default;

namespace {

// Whether the record reads the same from its fields as from the document AppendCookieJSON
// writes of it: valid UTF-8 texts, an expiration that is one JSON number, and a size that
// stays far below the document limit (no text grows more than sixfold when escaped).
bool readsAsWritten(const Cookie& c) {
  const std::string_view site =
      c.partitionKey ? std::string_view(c.partitionKey->topLevelSite) : std::string_view();
  const std::string_view texts[] = {c.domain, c.name, c.path, c.sameSite, c.storeId, c.value, site};
  std::size_t size = c.expirationDate.size();
  for (std::string_view t : texts) {
    if (!base::text::ValidUTF8(t)) return false;
    size += t.size();
  }
  if (size > (MaximumJSONSize - 1024) / 6) return false;
  if (c.expirationDate.empty()) return true;
  const char first = c.expirationDate.front();
  // Value would also accept a string, a literal, an array or an object. The first character limits
  // it to numbers, and AtEnd then rules out anything after the number.
  if (first != '-' && (first < '0' || first > '9')) return false;
  jsonscan::Scanner sc(c.expirationDate);
  return sc.Value() && sc.AtEnd();
}

// The slots view the strings of c, which must stay unchanged until normalizeCookie has run. An
// empty expiration is left unset, just as AppendCookieJSON omits it, so a persistent cookie
// without one is refused.
void fillRecord(const Cookie& c, Record& rec) {
  rec.clear();
  rec.setText(fDomain, c.domain);
  rec.setText(fName, c.name);
  rec.setText(fPath, c.path);
  rec.setText(fValue, c.value);
  rec.setBool(fHostOnly, c.hostOnly);
  rec.setBool(fHttpOnly, c.httpOnly);
  rec.setBool(fSecure, c.secure);
  rec.setBool(fSession, c.session);
  if (!c.expirationDate.empty()) rec.setNumber(fExpirationDate, c.expirationDate);
  rec.setText(fSameSite, c.sameSite);
  rec.setText(fStoreId, c.storeId);
  if (c.partitionKey) {
    rec.setObject(fPartitionKey);
    rec.setText(fTopLevelSite, c.partitionKey->topLevelSite);
    rec.setBool(fHasCrossSiteAncestor, c.partitionKey->hasCrossSiteAncestor);
  }
}

}  // namespace

// Gives the cookie's key, or nothing if a rule refuses the cookie or it has expired by now. The
// view points into this reader's own buffer, so the next call on the same reader overwrites it.
std::optional<std::string_view> RecordReader::Identity(const Cookie& cookie,
                                                       Clock::time_point now) {
  State& st = *state_;
  if (readsAsWritten(cookie)) {
    fillRecord(cookie, st.scratch.record);
    if (normalizeCookie(0, st.scratch, st.nc) || !outlives(st.nc, unixSeconds(now)))
      return std::nullopt;
    chromeCookieKey(st.nc.cookie, st.scratch.key);
    return st.scratch.key;
  }
  st.json.clear();
  // An empty partition site is written out here, so that it is read as present and judged by the
  // site rule, just as fillRecord presents it on the direct way.
  AppendCookieJSON(st.json, cookie, true);
  // What a document of this one record would refuse or leave out.
  if (st.json.size() + 2 > MaximumJSONSize || !base::text::ValidUTF8(st.json)) return std::nullopt;
  jsonscan::Scanner sc(st.json);
  if (readRecord(sc, 0, st.scratch, st.nc) || !outlives(st.nc, unixSeconds(now)))
    return std::nullopt;
  chromeCookieKey(st.nc.cookie, st.scratch.key);
  return st.scratch.key;
}

std::string Error::Text() const {
  if (Index >= 0 && !Field.empty())
    return fmt::format("{}: cookie {} field {}: {}", Kind, Index, Field, Reason);
  if (Index >= 0) return fmt::format("{}: cookie {}: {}", Kind, Index, Reason);
  return fmt::format("{}: {}", Kind, Reason);
}

// The struct travels along as a detail, from which ErrorKindOf reads the kind back without parsing
// the text.
base::Error Error::AsError() const { return base::Error(Text()).WithDetail(*this); }

// An error that carries no such detail gives a default-constructed kind.
ErrorKind ErrorKindOf(const base::Error& err) {
  const Error* found = err.As<Error>();
  return found ? found->Kind : ErrorKind();
}

base::Result<std::string> NormalizeForRead(std::string_view document, Clock::time_point now) {
  return normalizeDocument(document, now, std::string());
}

base::Result<std::string> NormalizeForWrite(std::string_view document, Clock::time_point now) {
  return normalizeDocument(document, now, std::string());
}

// Cookies must outlive now by more than the leeway of 60 seconds: with now at 1000, an expiration
// of 1060 is dropped and 1061 is kept. The opening text goes in as the start of the output, which
// saves copying the array, and it is not counted against the size limit.
base::Result<std::string> MarshalImport(std::string_view document, Clock::time_point now) {
  auto out = LUMRIK_TRY(normalizeDocument(document, now + kImportLeeway,
                                          R"({"version":1,"mode":"replace_all","cookies":)"));
  out += '}';
  return out;
}

namespace {

// The record in one write when its texts need no escapes, as nearly all do; false, with
// out untouched, otherwise.
bool appendPlainCookieJSON(std::string& out, const Cookie& c, bool keepEmptySite) {
  const PartitionKey* key = c.partitionKey ? &*c.partitionKey : nullptr;
  const bool site = key && (keepEmptySite || !key->topLevelSite.empty());
  if (!plainText(c.domain) || !plainText(c.name) || !plainText(c.path) || !plainText(c.sameSite) ||
      !plainText(c.storeId) || !plainText(c.value) || (site && !plainText(key->topLevelSite)))
    return false;
  using namespace std::string_view_literals;
  // Each piece that follows a text begins with that text's closing quote. hostOnly comes in two
  // forms because it follows either the expiration number, which has no quote to close, or the
  // domain text.
  constexpr auto kDomain = R"({"domain":")"sv, kExpiration = R"(","expirationDate":)"sv,
                 kHostOnlyAfterNumber = R"(,"hostOnly":)"sv,
                 kHostOnlyAfterText = R"(","hostOnly":)"sv, kHttpOnly = R"(,"httpOnly":)"sv,
                 kName = R"(,"name":")"sv, kPath = R"(","path":")"sv,
                 kSameSite = R"(","sameSite":")"sv, kSecure = R"(","secure":)"sv,
                 kSession = R"(,"session":)"sv, kStoreId = R"(,"storeId":")"sv,
                 kValue = R"(","value":")"sv, kPartitionKey = R"(","partitionKey":{)"sv,
                 kSite = R"("topLevelSite":")"sv, kCross = R"("hasCrossSiteAncestor":)"sv;
  auto flag = [](bool v) { return v ? "true"sv : "false"sv; };
  // This sum has to match the put calls below byte for byte, because they write through a bare
  // pointer: too small a sum would write past the buffer, too large a one would leave stray bytes
  // at the end. The lone 1 is the record's closing brace.
  std::size_t size = kDomain.size() + c.domain.size() + kHttpOnly.size() + flag(c.httpOnly).size() +
                     kName.size() + c.name.size() + kPath.size() + c.path.size() +
                     kSameSite.size() + c.sameSite.size() + kSecure.size() + flag(c.secure).size() +
                     kSession.size() + flag(c.session).size() + kStoreId.size() + c.storeId.size() +
                     kValue.size() + c.value.size() + 1 + flag(c.hostOnly).size();
  size += c.expirationDate.empty()
              ? kHostOnlyAfterText.size()
              : kExpiration.size() + c.expirationDate.size() + kHostOnlyAfterNumber.size();
  if (key) {
    size += kPartitionKey.size() + kCross.size() + flag(key->hasCrossSiteAncestor).size() + 1;
    // The two extra bytes are the quote that closes the site and the comma after it.
    if (site) size += kSite.size() + key->topLevelSite.size() + 2;
  } else {
    size += 1;  // the closing quote of the value
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(kDomain);
  put(c.domain);
  if (c.expirationDate.empty()) {
    put(kHostOnlyAfterText);
  } else {
    put(kExpiration);
    put(c.expirationDate);
    put(kHostOnlyAfterNumber);
  }
  put(flag(c.hostOnly));
  put(kHttpOnly);
  put(flag(c.httpOnly));
  put(kName);
  put(c.name);
  put(kPath);
  put(c.path);
  put(kSameSite);
  put(c.sameSite);
  put(kSecure);
  put(flag(c.secure));
  put(kSession);
  put(flag(c.session));
  put(kStoreId);
  put(c.storeId);
  put(kValue);
  put(c.value);
  if (key) {
    put(kPartitionKey);
    if (site) {
      put(kSite);
      put(key->topLevelSite);
      put("\","sv);
    }
    put(kCross);
    put(flag(key->hasCrossSiteAncestor));
    put("}"sv);
  } else {
    put("\""sv);
  }
  put("}"sv);
  return true;
}

}  // namespace

// By default an empty partition site is left out and only the ancestor flag is written;
// keepEmptySite writes it as an empty text. The expiration is copied as it stands, without quotes
// or checks, so it has to be a JSON number already.
void AppendCookieJSON(std::string& out, const Cookie& c, bool keepEmptySite) {
  if (appendPlainCookieJSON(out, c, keepEmptySite)) return;
  // The member names and flags in as few appends as the order allows.
  auto flag = [&out](bool v, std::string_view ifTrue, std::string_view ifFalse) {
    out += v ? ifTrue : ifFalse;
  };
  out += R"({"domain":)";
  AppendJSONString(out, c.domain);
  if (!c.expirationDate.empty()) {
    out += R"(,"expirationDate":)";
    out += c.expirationDate;
  }
  flag(c.hostOnly, R"(,"hostOnly":true)", R"(,"hostOnly":false)");
  flag(c.httpOnly, R"(,"httpOnly":true,"name":)", R"(,"httpOnly":false,"name":)");
  AppendJSONString(out, c.name);
  out += R"(,"path":)";
  AppendJSONString(out, c.path);
  out += R"(,"sameSite":)";
  AppendJSONString(out, c.sameSite);
  flag(c.secure, R"(,"secure":true)", R"(,"secure":false)");
  flag(c.session, R"(,"session":true,"storeId":)", R"(,"session":false,"storeId":)");
  AppendJSONString(out, c.storeId);
  out += R"(,"value":)";
  AppendJSONString(out, c.value);
  if (c.partitionKey) {
    out += R"(,"partitionKey":{)";
    if (keepEmptySite || !c.partitionKey->topLevelSite.empty()) {
      out += R"("topLevelSite":)";
      AppendJSONString(out, c.partitionKey->topLevelSite);
      out += ',';
    }
    flag(c.partitionKey->hasCrossSiteAncestor, R"("hasCrossSiteAncestor":true})",
         R"("hasCrossSiteAncestor":false})");
  }
  out += '}';
}

}  // namespace lumrik::cookiedoc

// Object-storage transfers at pre-signed addresses. Bodies stream between the network and
// disk; an address (its signature is a credential) never reaches an error or a log line.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/transfer_url.hpp"
#include "launcher/internal/perflog/perflog.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/internal.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/useragent/useragent.hpp"

namespace lumrik::profilesync {
namespace {

namespace http = base::http;

// Serves twice: as the client's limit for error bodies and as the largest body
// ObjectStorageResponseError will parse.
constexpr std::size_t maximumErrorBody = 16384;
constexpr std::size_t uploadResponseDrain = 65536;

std::string_view trimSpace(std::string_view s) { return base::text::TrimSpace(s); }

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> headerValue(const std::vector<http::Header>& headers,
                                       std::string_view name) {
  for (const auto& h : headers)
    if (base::text::EqualFoldASCII(h.name, name)) return h.value;
  return std::nullopt;
}

// The declared Content-Length: nullopt when none, -1 when it does not read as a length.
std::optional<std::int64_t> declaredLength(const std::vector<http::Header>& headers) {
  auto v = headerValue(headers, "Content-Length");
  if (!v) return std::nullopt;
  std::string_view t = trimSpace(*v);
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be a non-negative number: "120" gives 120, while "", "12x", "-5"
  // and a value too large for 64 bits give -1.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return -1;
  return n;
}

// The answer body of a refusal, kept up to one byte beyond what is parsed.
struct errorBody {
  std::string text;
  bool Add(std::string_view chunk) {
    // The one byte of excess is what marks a body as too long. With 16000 bytes held, room is 385,
    // so a chunk of 1000 leaves 16385 bytes and the result is false. The text never grows past
    // that, so the subtraction cannot wrap.
    std::size_t room = maximumErrorBody + 1 - text.size();
    text.append(chunk.substr(0, room));
    return text.size() <= maximumErrorBody;
  }
};

std::string objectPhrase(std::string_view verb, std::string_view objectName) {
  return fmt::format("{} {} snapshot", verb, objectName);
}

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

base::Result<std::string> ConditionalHeader(std::string_view value) {
  // Brings an ETag into the quoted form a request header needs: abc and "abc" both become "abc",
  // and W/"abc" keeps its weak mark. A lowercase w/ is not taken as a mark here, unlike in
  // NormalizeETag.
  std::string_view rest = trimSpace(value);
  bool weak = false;
  if (rest.starts_with("W/")) {
    weak = true;
    rest.remove_prefix(2);
  }
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
    rest = rest.substr(1, rest.size() - 2);
  // Checked after the quotes are gone, so a bare pair of quotes is refused as well as a blank
  // value.
  if (rest.empty()) return base::Fail(base::Error("empty object ETag"));
  // Spaces, control characters and inner quotes are refused because they would end the quoted
  // value early or break the header line. The loop variable is unsigned so that bytes from 0x80 up
  // pass instead of comparing as negative.
  for (unsigned char c : rest)
    if (c <= 0x20 || c == '"' || c == 0x7F) return base::Fail(base::Error("invalid object ETag"));
  return fmt::format("{}\"{}\"", weak ? "W/" : "", rest);
}

// Reduces an ETag to its bare text for comparison, so W/"abc", "abc" and abc all give abc. Nothing
// is validated; a value to be sent goes through ConditionalHeader instead.
std::string NormalizeETag(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.size() >= 2 && (v[0] == 'W' || v[0] == 'w') && v[1] == '/') v = trimSpace(v.substr(2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(trimSpace(v));
}

bool EqualETag(std::string_view left, std::string_view right) {
  std::string l = NormalizeETag(left);
  // Two empty ETags do not count as equal, so a missing ETag can never confirm a version.
  return !l.empty() && l == NormalizeETag(right);
}

base::Result<> ValidateTransferURL(std::string_view raw) {
  switch (base::url::CheckTransferURL(trimSpace(raw))) {
    case base::url::TransferURLVerdict::kOK:
      return {};
    case base::url::TransferURLVerdict::kInvalid:
      return base::Fail(base::Error("backend returned an invalid presigned URL"));
    case base::url::TransferURLVerdict::kUnsafe:
      // Leaves the switch for the return below it, which also takes any verdict not listed here.
      break;
  }
  return base::Fail(base::Error("backend returned an unsafe presigned URL"));
}

base::Error SafeTransferError(const base::Error& err) {
  // The HTTP client words its transport failures without the address already.
  return base::Wrap(err, "object storage request failed");
}

// Decides whether text sent by the server may appear in an error message: 1 to 128 ASCII letters,
// digits, underscores or hyphens. ObjectStorageResponseError replaces anything else with
// "unknown".
bool SafeStorageIdentifier(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

base::Error ObjectStorageResponseError(int status, const std::vector<http::Header>& headers,
                                       std::string_view body, bool bodyRead) {
  std::string parsedCode, parsedRequestID;
  // A body that was cut short or is over the limit is not parsed; the status and the request ID
  // header still make a usable message.
  if (bodyRead && body.size() <= maximumErrorBody) {
    pugi::xml_document doc;
    // A body counts only when its root element is named Error. pugixml gives an empty string for a
    // missing child, which SafeStorageIdentifier then turns down.
    if (doc.load_buffer(body.data(), body.size()) &&
        std::string_view(doc.document_element().name()) == "Error") {
      parsedCode = doc.document_element().child_value("Code");
      parsedRequestID = doc.document_element().child_value("RequestId");
    }
  }
  std::string code = SafeStorageIdentifier(parsedCode) ? parsedCode : "unknown";
  std::string requestID = "unknown";
  // The header takes precedence over the ID in the body, and it works even when the body could not
  // be parsed. A header value that fails the check falls through to the body's ID.
  if (auto h = headerValue(headers, "x-cos-request-id"); h && SafeStorageIdentifier(*h))
    requestID = *h;
  else if (SafeStorageIdentifier(parsedRequestID))
    requestID = parsedRequestID;

  static const std::vector<std::pair<std::string_view, std::string_view>> reasons = {
      {"SlowDown", "object storage rate limit exceeded"},
      {"BadDigest", "content checksum mismatch"},
      {"NoSuchKey", "remote object does not exist"},
      {"AccessDenied", "access denied"},
      {"ExpiredToken", "request signature or token expired"},
      {"RequestExpired", "request signature or token expired"},
      {"InternalError", "object storage internal error"},
      {"EntityTooLarge", "object exceeds upload size limit"},
      {"InvalidAccessKeyId", "invalid access key ID"},
      {"ServiceUnavailable", "object storage temporarily unavailable"},
      {"RequestTimeTooSkewed", "request clock differs from server"},
      {"SignatureDoesNotMatch", "signature mismatch"},
  };
  // Stays in place for a code missing from the table. The code itself is still shown, so an
  // unlisted "NoSuchBucket" remains visible beside this general reason.
  std::string_view reason = "object storage rejected request";
  for (const auto& [c, r] : reasons)
    if (c == code) reason = r;
  return base::Errorf("object storage returned {} code={} reason={} request_id={}", status,
                      base::text::Quote(code), base::text::Quote(reason),
                      base::text::Quote(requestID));
}

// Keeps the given client's other options but replaces two. The client's own timeout is reset,
// since Download and UploadObjects set limits through their contexts. Redirects are off because a
// redirect target would not have passed ValidateTransferURL.
http::Client CacheSyncTransferClient(std::optional<http::Client> transfer) {
  http::ClientOptions options = transfer ? transfer->Options() : http::ClientOptions{};
  options.timeout = {};
  options.redirects = http::RedirectPolicy::kNone;
  return http::Client(std::move(options));
}

void CloudSnapshot::Cleanup() {
  // An object that was unchanged or absent has no path and is skipped. Removal is best effort, so
  // a failure here does not hide the error that led to the cleanup.
  for (ObjectDownload* d : {&cache, &cookie})
    if (!d->path.empty()) (void)base::file::RemoveFile(d->path);
}

// ---- download ------------------------------------------------------------------------------

namespace {

// One download's progress through its answer: the head is judged before any body
// arrives, then the body streams into the protected temporary file.
class downloadBody {
 public:
  // The temporary file goes into the parent of userDataDir, not into the profile directory itself.
  // The trace is held by reference and must outlive this object.
  downloadBody(perflog::Trace& trace, std::string_view objectName, std::int64_t maximumSize,
               const std::string& userDataDir, bool conditional)
      : trace_(trace),
        object_(objectName),
        maximum_(maximumSize),
        dir_(ParentDirectory(userDataDir)),
        prefix_(EnvironmentSiblingPrefix(kDownloadFilePrefix, userDataDir)),
        conditional_(conditional) {}
  // A copy would have its own destructor and could remove the temporary file while the other
  // object still uses it.
  downloadBody(const downloadBody&) = delete;
  downloadBody& operator=(const downloadBody&) = delete;
  // Unless the download succeeded, the temporary file is closed and removed.
  ~downloadBody() {
    // After Keep the file belongs to whoever holds the returned path. Otherwise the handle is
    // closed before the name is removed.
    if (keep_) return;
    if (file_.IsOpen()) (void)file_.Close();
    if (!tempPath_.empty()) (void)base::file::RemoveFile(tempPath_);
  }
  void Keep() { keep_ = true; }

  // False when the head is refused (failure_ says why).
  bool Head(int status, const std::vector<http::Header>& headers) {
    // A repeated call gives the first verdict again and does not create a second temporary file.
    if (headDone_) return !failure_;
    headDone_ = true;
    // Stored before any check, because Download reads the status and headers after the exchange,
    // whatever the verdict was.
    status_ = status;
    headers_ = headers;
    trace_.FinishStage();
    trace_.Stage(perflog::stage::kValidateResponse);
    base::Logf("performance transfer_trace={} object={} status={} conditional={}", trace_.ID(),
               object_, status, conditional_);
    // Other statuses are let through without a file; Download sorts out 304, 404 and refusals once
    // the exchange is over.
    if (status != 200) return true;
    auto length = declaredLength(headers);
    // Catches an unreadable length (-1), an empty object and one above the maximum before any file
    // is created. A missing length is allowed, and the size is then judged by the bytes received.
    if (length && (*length <= 0 || *length > maximum_)) return Refuse("invalid object size");
    declared_ = length;
    etag_ = std::string(trimSpace(headerValue(headers, "ETag").value_or("")));
    // An ETag that could not be sent back later in If-None-Match is refused now. A missing header
    // reads as empty and fails too. The trimmed original is kept, not the rewritten form.
    if (!ConditionalHeader(etag_)) return Refuse("invalid ETag");
    trace_.Stage(perflog::stage::kPrepareDownloadFile);
    auto file = base::file::CreateTemporaryFile(dir_, prefix_, kDownloadFileSuffix);
    if (!file) return Refuse(base::Wrap(file.error(), "create temporary file"));
    // The handle and path are stored before the file is protected, so the destructor also removes
    // the file when protection fails.
    file_ = std::move(*file);
    tempPath_ = file_.Path();
    // Protection comes before the first body byte, so profile data is never written to an
    // unprotected file.
    if (auto r = base::file::ProtectFile(file_); !r)
      return Refuse(base::Wrap(r.error(), "protect temporary file"));
    trace_.Stage(perflog::stage::kDownloadBodyToDisk);
    return true;
  }

  // A piece of a 2xx body; false stops the transfer.
  bool Chunk(std::string_view chunk) {
    if (status_ != 200) return otherBody_.Add(chunk);
    // At most maximum + 1 bytes reach the disk, so a lying answer cannot fill it.
    std::int64_t room = maximum_ + 1 - written_;
    // With a maximum of 100 and 90 bytes written, room is 11, so a chunk of 50 is cut to 11. The
    // total becomes 101, which stops the transfer and lets Download recognize an oversized body.
    std::string_view part =
        chunk.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, chunk.size())));
    if (auto r = file_.Write(part); !r) {
      // Recorded here because stopping the sink gives the client just a general "transfer stopped"
      // error, which would hide the disk failure.
      writeFailure_ = r.error();
      return false;
    }
    written_ += static_cast<std::int64_t>(part.size());
    return written_ <= maximum_;
  }

  bool Refuse(std::string_view what) { return Refuse(base::Error(std::string(what))); }
  bool Refuse(base::Error cause) {
    // The download phrase is added here, so Download returns failure_ as it is, without wrapping
    // it again.
    failure_ = base::Wrap(std::move(cause), objectPhrase("download", object_));
    return false;
  }

  int status_ = 0;
  std::vector<http::Header> headers_;
  std::optional<base::Error> failure_;       // the head was refused; complete text
  std::optional<base::Error> writeFailure_;  // writing the body to disk failed
  errorBody otherBody_;                      // a 2xx answer other than 200
  base::file::File file_;
  std::string tempPath_;
  bool keep_ = false;
  std::int64_t written_ = 0;
  // Empty when the answer gave no Content-Length; the comparison with the received bytes is then
  // skipped.
  std::optional<std::int64_t> declared_;
  std::string etag_;
  bool headDone_ = false;

 private:
  perflog::Trace& trace_;
  std::string object_;
  std::int64_t maximum_;
  std::string dir_;
  std::string prefix_;
  bool conditional_;
};

// Stops an exchange on purpose; the caller knows why from its own record.
base::Result<> stopExchange() { return base::Fail(base::Error("transfer stopped")); }

}  // namespace

// Three answers count as success: 200 gives a closed temporary file that the caller must remove,
// 304 gives no file and repeats the caller's ETag, and 404 gives a default ObjectDownload.
// Anything else is an error, and an unfinished file is removed when body goes out of scope.
base::Result<ObjectDownload> Manager::Download(
    const base::Context& callerCtx, std::string_view environmentID, const std::string& userDataDir,
    const profile::CacheSyncDownloadObject& object, std::int64_t maximumSize,
    std::string_view objectName, std::string_view conditionalETag) const {
  perflog::Trace trace = perflog::Start(environmentID, perflog::op::ProfileDownload(objectName));
  // Failures return through here so that the trace is ended with the same error the caller
  // receives.
  auto fail = [&](base::Error err) -> base::Result<ObjectDownload> {
    trace.End(err);
    return base::Fail(std::move(err));
  };
  const std::string phrase = objectPhrase("download", objectName);

  trace.Stage(perflog::stage::kValidate);
  if (auto r = ValidateTransferURL(object.DownloadURL); !r)
    return fail(base::Wrap(r.error(), phrase));

  base::Context ctx = callerCtx;
  base::Canceler release;
  // A timeout of zero or less adds no limit, which leaves the caller's context alone in charge.
  if (downloadTimeout > Duration::zero())
    std::tie(ctx, release) = base::WithTimeout(callerCtx, downloadTimeout);

  http::Request request;
  request.method = "GET";
  request.url = std::string(trimSpace(object.DownloadURL));
  request.headers.push_back({"User-Agent", useragent::Launcher()});
  // An empty ETag means an unconditional request, for which a 304 is later treated as an error.
  const bool conditional = !conditionalETag.empty();
  if (conditional) {
    auto value = ConditionalHeader(conditionalETag);
    if (!value) return fail(value.error());
    request.headers.push_back({"If-None-Match", *value});
  }
  base::Logf("performance transfer_trace={} object={} maximum_bytes={}", trace.ID(), objectName,
             maximumSize);

  // The callbacks below hold references to this object, so it must stay alive until the exchange
  // has returned.
  downloadBody body(trace, objectName, maximumSize, userDataDir, conditional);
  request.body_accept = [&body](int status, const std::vector<http::Header>& headers) {
    return body.Head(status, headers);
  };
  request.body_sink = [&body](std::string_view chunk) {
    return body.Chunk(chunk) ? base::Result<>() : stopExchange();
  };
  request.error_body_limit = static_cast<std::int64_t>(maximumErrorBody);
  trace.Stage(perflog::stage::kHTTPRequest);
  auto response = transfer.Do(ctx, request);
  // Covers an answer that the client completed without calling body_accept. Its head then goes
  // through the same checks, so a bodiless 200 cannot skip them.
  if (response && !body.headDone_) body.Head(response->status, response->headers);
  // Looked at before the response, because refusing the head stops the exchange and the reason
  // recorded here is more exact than the client's error.
  if (body.failure_) return fail(*body.failure_);
  // Reaching this with no head means there was no response either, since a response would have run
  // Head above. Reading its error is therefore valid.
  if (!body.headDone_) {
    trace.FinishStage(base::ErrorOf(response));
    return fail(base::Wrap(SafeTransferError(response.error()), phrase));
  }

  const int status = body.status_;
  if (status == 200) {
    base::Logf("performance transfer_trace={} object={} received_bytes={}", trace.ID(), objectName,
               body.written_);
    // The disk failure goes first because it is the cause of the client's error that accompanies
    // it.
    if (body.writeFailure_)
      return fail(base::Wrap(base::Wrap(*body.writeFailure_, "read object"), phrase));
    // An exchange error counts as a failed read unless the body passed the maximum. In that case
    // the sink stopped it on purpose, and the size check below reports it.
    if (!response && body.written_ <= maximumSize)
      return fail(base::Wrap(base::Wrap(response.error(), "read object"), phrase));
    // An empty body fails even without a declared length. If 100 bytes were declared and 90
    // arrived, the download fails here rather than passing as complete.
    if (body.written_ < 1 || body.written_ > maximumSize ||
        (body.declared_ && *body.declared_ != body.written_))
      return fail(base::Wrap(base::Error("object size does not match"), phrase));
    // Flush and Close can still report a failed write, so both must succeed before Keep. Until
    // then the destructor removes the file.
    trace.Stage(perflog::stage::kFlushDownload);
    if (auto r = body.file_.Flush(); !r)
      return fail(base::Wrap(base::Wrap(r.error(), "flush temporary file"), phrase));
    if (auto r = body.file_.Close(); !r)
      return fail(base::Wrap(base::Wrap(r.error(), "close temporary file"), phrase));
    ObjectDownload out{body.tempPath_, true, false, body.etag_, body.written_};
    body.Keep();
    trace.End();
    return out;
  }
  if (status == 304) {
    if (!conditional) return fail(base::Wrap(base::Error("unexpected 304"), phrase));
    // A 304 without an ETag is accepted, but one that names a different version is not. The result
    // carries the caller's ETag, which ResolveCloudSnapshot uses if it has to fetch the object
    // again.
    auto etag = headerValue(body.headers_, "ETag");
    if (etag && !EqualETag(*etag, conditionalETag))
      return fail(base::Wrap(base::Error("inconsistent 304 ETag"), phrase));
    trace.End();
    return ObjectDownload{"", true, true, std::string(conditionalETag), 0};
  }
  // A missing object is not an error at this level; whether it is acceptable depends on the other
  // object, which ResolveCloudSnapshot compares.
  if (status == 404) {
    trace.End();
    return ObjectDownload{};
  }
  // A refusal: its body as far as it was read (more than the limit is not parsed).
  const bool is2xx = status >= 200 && status <= 299;
  // The text of a 2xx answer was gathered by Chunk, that of other answers by the client. For a 2xx
  // answer read can stay true, because an overlong text holds one byte too many and is left
  // unparsed.
  std::string text = is2xx ? body.otherBody_.text : (response ? response->body : "");
  bool read = is2xx ? true : (response && !response->body_truncated);
  return fail(base::Wrap(ObjectStorageResponseError(status, body.headers_, text, read), phrase));
}

// ---- snapshot --------------------------------------------------------------------------------

namespace {

// Runs both transfers of a snapshot or an upload attempt at once; the first failure
// cancels the other through the shared context.
template <class T>
std::pair<base::Result<T>, base::Result<T>> runPair(
    const base::Context& parent, const std::function<base::Result<T>(const base::Context&)>& first,
    const std::function<base::Result<T>(const base::Context&)>& second) {
  // A context of its own lets one transfer stop the other without cancelling the parent.
  auto derived = base::WithCancel(parent);
  const base::Context ctx = derived.first;
  // Both threads may cancel at the same moment; the lock keeps the calls to the canceler apart.
  std::mutex mu;
  auto cancel = [&] {
    std::lock_guard lock(mu);
    derived.second();
  };
  std::optional<base::Result<T>> a, b;
  {
    // The second transfer gets a new thread while the first runs on the calling one. The thread
    // joins at the end of the block, so b is filled before it is read. Work passed in must
    // tolerate running at the same time as its partner.
    std::jthread other([&] {
      b = second(ctx);
      if (!*b) cancel();
    });
    a = first(ctx);
    if (!*a) cancel();
  }
  // Neither transfer is running any more, so this just ends the derived context after a success.
  cancel();
  return {std::move(*a), std::move(*b)};
}

}  // namespace

base::Result<Manager::ResolvedSnapshot> Manager::ResolveCloudSnapshot(
    const base::Context& parent, std::string_view environmentID, const std::string& userDataDir,
    const profile::CacheSyncDownloadStart& start, const LocalSyncState& local,
    bool candidate) const {
  auto derived = base::WithCancel(parent);
  const base::Context ctx = derived.first;
  // Without a candidate the ETags stay empty, so both objects are requested unconditionally and
  // downloaded whole.
  const std::string cacheETag = candidate ? local.cache.etag : "";
  const std::string cookieETag = candidate ? local.cookie.etag : "";
  const profile::CacheSyncDownloadObject noObject;
  const auto& cacheObject = start.Cache ? *start.Cache : noObject;
  const auto& cookieObject = start.Cookie ? *start.Cookie : noObject;

  std::function<base::Result<ObjectDownload>(const base::Context&)> getCache =
      [&](const base::Context& c) {
        return Download(c, environmentID, userDataDir, cacheObject, kMaximumCacheObjectSize,
                        perflog::op::kObjectCache, cacheETag);
      };
  std::function<base::Result<ObjectDownload>(const base::Context&)> getCookie =
      [&](const base::Context& c) {
        return Download(c, environmentID, userDataDir, cookieObject, kMaximumCookieObjectSize,
                        perflog::op::kObjectCookie, cookieETag);
      };
  auto [cache, cookie] = runPair(ctx, getCache, getCookie);

  ResolvedSnapshot out;
  // Successful results are stored before errors are looked at, so that Cleanup finds the file of
  // the transfer that worked when the other one failed.
  if (cache) out.snapshot.cache = *cache;
  if (cookie) out.snapshot.cookie = *cookie;
  auto failWith = [&](base::Error err) -> base::Result<ResolvedSnapshot> {
    out.snapshot.Cleanup();
    return base::Fail(std::move(err));
  };
  // Both errors are reported, because the one that came from cancellation may hide the real cause
  // if shown alone.
  if (!cache || !cookie)
    return failWith(*base::Error::Join({base::ErrorOf(cache), base::ErrorOf(cookie)}));

  ObjectDownload& c = out.snapshot.cache;
  ObjectDownload& k = out.snapshot.cookie;
  // Both present or both absent is consistent; just one of the two is not a usable snapshot.
  if (c.exists != k.exists)
    return failWith(base::Error("remote profile snapshot is missing Cache or Cookie"));
  // Both 304 answers confirm the local versions, so nothing was downloaded and the caller is told
  // to reuse them.
  if (c.unchanged && k.unchanged) {
    out.reuse = true;
    return out;
  }
  // One object unchanged and the other new: the unchanged one is fetched whole, and must
  // still be the version that was confirmed, or the pair would not belong together.
  auto refetch = [&](ObjectDownload& slot, auto& get, std::string_view name) -> base::Result<> {
    // Copied first, because the slot is overwritten before the two ETags are compared.
    std::string confirmed = slot.etag;
    auto again = get(ctx);
    if (!again) return base::Fail(again.error());
    // The new result goes into the slot before it is checked, so failWith also removes a file that
    // turns out to be the wrong version.
    slot = *again;
    if (!slot.exists || !EqualETag(slot.etag, confirmed))
      return base::Failf("{} changed during snapshot download", name);
    return {};
  };
  // The empty ETag leaves out If-None-Match, so this request cannot succeed with another 304 that
  // brings no file.
  std::function<base::Result<ObjectDownload>(const base::Context&)> getCacheAgain =
      [&](const base::Context& x) {
        return Download(x, environmentID, userDataDir, cacheObject, kMaximumCacheObjectSize,
                        perflog::op::kObjectCache, "");
      };
  std::function<base::Result<ObjectDownload>(const base::Context&)> getCookieAgain =
      [&](const base::Context& x) {
        return Download(x, environmentID, userDataDir, cookieObject, kMaximumCookieObjectSize,
                        perflog::op::kObjectCookie, "");
      };
  // One branch is enough, since the case of both objects being unchanged has already returned.
  if (c.unchanged) {
    if (auto r = refetch(c, getCacheAgain, perflog::op::kObjectCache); !r)
      return failWith(r.error());
  } else if (k.unchanged) {
    if (auto r = refetch(k, getCookieAgain, perflog::op::kObjectCookie); !r)
      return failWith(r.error());
  }
  return out;
}

// ---- upload ------------------------------------------------------------------------------------

base::Result<std::string> Manager::Upload(const base::Context& ctx, std::string_view environmentID,
                                          const std::string& archivePath,
                                          const std::string& uploadURL, std::int64_t maximumSize,
                                          std::string_view objectName) const {
  perflog::Trace trace = perflog::Start(environmentID, perflog::op::ProfileUpload(objectName));
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    trace.End(err);
    return base::Fail(std::move(err));
  };
  const std::string phrase = objectPhrase("upload", objectName);

  trace.Stage(perflog::stage::kValidate);
  if (auto r = ValidateTransferURL(uploadURL); !r) return fail(base::Wrap(r.error(), phrase));
  auto opened = base::file::OpenGuardedFile(archivePath, maximumSize);
  if (!opened)
    return fail(base::Wrap(base::Wrap(opened.error(), "validate and open file"), phrase));
  base::file::File& file = opened->file;
  // The length comes from the same open that gave the handle, so the size announced to the server
  // belongs to the file being read.
  const std::int64_t length = opened->info.size;

  http::Request request;
  request.method = "PUT";
  request.url = std::string(trimSpace(uploadURL));
  request.headers = {{"Cache-Control", "no-store"}, {"User-Agent", useragent::Launcher()}};
  // The lambda refers to the file inside opened, which must stay open until the exchange ends. A
  // piece may be shorter than the buffer, so the number of bytes copied is returned.
  request.body_source = http::BodySource{
      length, [&file](char* buffer, std::size_t size) -> base::Result<std::size_t> {
        auto piece = file.ReadUpTo(size);
        if (!piece) return base::Fail(piece.error());
        std::memcpy(buffer, piece->data(), piece->size());
        return piece->size();
      }};
  // Empty until a head arrives, which tells a request that got no answer apart from one that was
  // refused.
  std::optional<int> status;
  std::vector<http::Header> headers;
  request.body_accept = [&](int s, const std::vector<http::Header>& h) {
    status = s;
    headers = h;
    return true;
  };
  // A stored object's answer is drained only so far, which lets the connection be reused.
  std::size_t drained = 0;
  // Marks a stop made by the sink itself, so that the resulting exchange error is not taken for a
  // failed upload.
  bool drainedEnough = false;
  request.body_sink = [&](std::string_view chunk) -> base::Result<> {
    drained += chunk.size();
    // Draining goes on below 65536 bytes; the chunk that reaches that total ends the exchange.
    if (drained < uploadResponseDrain) return {};
    drainedEnough = true;
    return stopExchange();
  };
  request.error_body_limit = static_cast<std::int64_t>(maximumErrorBody);
  base::Logf("performance transfer_trace={} object={} maximum_bytes={}", trace.ID(), objectName,
             length);

  trace.Stage(perflog::stage::kHTTPRequest);
  auto response = transfer.Do(ctx, request);
  // An answer completed without body_accept being called still supplies its status and headers.
  if (response && !status) {
    status = response->status;
    headers = response->headers;
  }
  if (!status) {
    trace.FinishStage(base::ErrorOf(response));
    return fail(base::Wrap(SafeTransferError(response.error()), phrase));
  }
  trace.FinishStage();
  trace.Stage(perflog::stage::kValidateResponse);
  // Any 2xx counts as stored, whereas Download accepts a body from 200 alone.
  if (*status < 200 || *status > 299) {
    std::string text = response ? response->body : "";
    bool read = response && !response->body_truncated;
    return fail(base::Wrap(ObjectStorageResponseError(*status, headers, text, read), phrase));
  }
  // The head said 2xx, but an answer that broke off is still a failure unless the sink ended it.
  if (!response && !drainedEnough)
    return fail(base::Wrap(base::Wrap(response.error(), "read response"), phrase));
  std::string etag(trimSpace(headerValue(headers, "ETag").value_or("")));
  // Normalizing serves just this test, so that a quoted empty value is refused as well. The caller
  // receives the trimmed ETag with its quotes and any weak mark.
  if (NormalizeETag(etag).empty())
    return fail(base::Wrap(base::Error("object storage returned an empty ETag"), phrase));
  trace.End();
  return etag;
}

base::Result<profile::CacheSyncUploadETags> Manager::UploadObjects(
    const base::Context& parent, const Session& session, const UploadSnapshotPaths& paths) const {
  // One limit spans every attempt together with the waits between them; a retry does not get fresh
  // time.
  auto limited = base::WithTimeout(parent, kCacheSyncUploadTimeout);
  const base::Context ctx = limited.first;
  for (int attempt = 1;; ++attempt) {
    // Each attempt asks for new addresses and sends both objects again, even if one of them had
    // succeeded, so the two ETags passed to FinishUpload come from the same start.
    auto start = StartUpload(ctx, session);
    if (!start) return base::Fail(base::Wrap(start.error(), "start profile sync upload"));
    if (!start->Cache || !start->Cookie)
      return base::Fail(
          base::Error("start profile sync upload returned an inconsistent object set"));
    const std::string cacheURL = start->Cache->UploadURL;
    const std::string cookieURL = start->Cookie->UploadURL;
    std::function<base::Result<std::string>(const base::Context&)> putCache =
        [&](const base::Context& c) {
          return Upload(c, session.environmentID, paths.cachePath, cacheURL,
                        kMaximumCacheObjectSize, perflog::op::kObjectCache);
        };
    std::function<base::Result<std::string>(const base::Context&)> putCookie =
        [&](const base::Context& c) {
          return Upload(c, session.environmentID, paths.cookiePath, cookieURL,
                        kMaximumCookieObjectSize, perflog::op::kObjectCookie);
        };
    auto [cache, cookie] = runPair(ctx, putCache, putCookie);
    if (cache && cookie) {
      profile::CacheSyncUploadETags etags{*cache, *cookie};
      // Runs just after both objects are stored. A failure here is returned and not retried,
      // unlike a failed transfer.
      LUMRIK_TRY(FinishUpload(ctx, session, etags));
      return etags;
    }
    // At least one transfer failed to get here, so the joined error has a value.
    base::Error attemptError = *base::Error::Join({base::ErrorOf(cache), base::ErrorOf(cookie)});
    if (attempt >= kCacheSyncUploadAttempts) return base::Fail(attemptError);
    // Attempts count from 1 and delays from 0: the wait after attempt 1 uses index 0, after
    // attempt 2 index 1.
    Duration delay = RetryDelay(uploadDelays, static_cast<std::size_t>(attempt - 1));
    base::Logf(
        "performance environment_id={} operation=upload_objects event=retry attempt={} wait_ms={}",
        base::text::Quote(session.environmentID), attempt, delay.count());
    // If the wait fails, for instance because the context ended, the upload error is kept beside
    // it so the reason for the retry is not lost.
    if (auto waited = WaitCacheSyncRetry(ctx, delay); !waited)
      return base::Fail(*base::Error::Join({attemptError, waited.error()}));
  }
}

}  // namespace lumrik::profilesync

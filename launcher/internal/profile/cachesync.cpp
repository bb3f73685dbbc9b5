/*
 * Runs the cache synchronization session calls of the environment service and checks each reply
 * before handing it on. A download start yields a sync token, which the later finish, upload and
 * cancel calls take along with the environment id. The public methods build a JSON body, send it
 * through one shared call helper, then test the returned state, so a reply that parses but reports
 * the wrong state becomes an error. The closing function is separate and reduces a base URL to a
 * comparable scope string.
 */
#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/internal/profile/profile.hpp"

namespace lumrik::profile {

namespace json = base::json;
using base::text::TrimSpace;

namespace {

// Carries 502 because the request went out and the service's reply broke the protocol; bad caller
// input gets 400 instead.
base::Error invalidCacheSyncResponse(std::string_view reason) {
  return MakeError(
      502, fmt::format("environment service returned invalid cache sync response: {}", reason));
}

base::Error invalidCacheSyncRequest(std::string_view reason) {
  return MakeError(400, fmt::format("invalid cache sync request: {}", reason));
}

bool validCacheSyncPolicy(std::string_view p) {
  return p == "disabled" || p == "team" || p == "user";
}
bool validEnabledCacheSyncPolicy(std::string_view p) { return p == "team" || p == "user"; }
// Surrounding whitespace is rejected, not trimmed: " abc" fails, as does an empty string.
bool canonicalCacheSyncString(std::string_view s) { return !s.empty() && TrimSpace(s) == s; }

// The expiry only has to be positive; it is not compared with the clock, so a descriptor that has
// already expired passes here.
bool validateCacheSyncDownloadObject(const CacheSyncDownloadObject& o) {
  return canonicalCacheSyncString(o.DownloadURL) && o.DownloadExpiredTime > 0;
}

bool validateCacheSyncUploadObject(const CacheSyncUploadObject& o) {
  return canonicalCacheSyncString(o.ObjectKey) && canonicalCacheSyncString(o.UploadURL) &&
         o.Method == "PUT" && o.UploadExpiredTime > 0;
}

// Shared start of every request made within an existing session. Both inputs are checked before
// anything is sent, and the token is trimmed first, so a token of blanks counts as missing.
base::Result<json::Json> cacheSyncSessionBody(std::string_view environment_id,
                                              std::string_view sync_token) {
  std::string id = LUMRIK_TRY(ValidateID(environment_id));
  std::string token(TrimSpace(sync_token));
  if (token.empty()) return base::Fail(invalidCacheSyncRequest("sync_token is required"));
  json::Json body = json::Json::object();
  body["uuid"] = id;
  body["sync_token"] = token;
  return body;
}

}  // namespace

// The phase and action pick the endpoint and T the reply type. Transport and decoding errors are
// returned to the caller; checking the decoded values is left to the calling method.
template <class T>
base::Result<T> Service::CallCacheSync(const base::Context& ctx, std::string_view phase,
                                       std::string_view action, const json::Json& body) const {
  std::vector<std::string> parts = {CacheSyncLocal ? "/api/v1/local/profiles/cacheSync"
                                                   : "/api/v1/profiles/cacheSync"};
  // Cancel belongs to neither phase and passes an empty one, so its path goes straight from the
  // base to "cancel".
  if (!phase.empty()) parts.emplace_back(phase);
  parts.emplace_back(action);
  // Works on a copy so that the longer-lived Client member keeps its own timeout; only upload
  // finish gets kCacheSyncFinishTimeout.
  profile::Client client = Client;
  if (phase == "upload" && action == "finish")
    client.HTTPClient = Client.EffectiveHTTPClient().WithTimeout(kCacheSyncFinishTimeout);
  auto data = LUMRIK_TRY(client.CallContextWithOptions(ctx, "POST", {}, parts, body, {}));
  T out;
  if (auto r = json::DecodeLenient(std::string_view(data), out); !r)
    return base::Fail(base::Wrap(r.error(), "parse cache sync response"));
  return out;
}

// Has three outcomes: an error, a disabled reply without a session, or an open session. In the
// last case SnapshotError may be set although the call succeeded, so callers must check it before
// using the descriptors.
base::Result<CacheSyncDownloadStart> Service::StartCacheSyncDownload(
    const base::Context& ctx, std::string_view environment_id) const {
  std::string id = LUMRIK_TRY(ValidateID(environment_id));
  json::Json body = json::Json::object();
  body["uuid"] = id;
  auto start = LUMRIK_TRY(CallCacheSync<CacheSyncDownloadStart>(ctx, "download", "start", body));
  // Normalized before the checks, so " Team " is accepted and returned as "team". State is not
  // normalized and must match exactly.
  start.SyncPolicy = base::text::ToLowerASCII(TrimSpace(start.SyncPolicy));
  start.SyncToken = std::string(TrimSpace(start.SyncToken));
  if (!validCacheSyncPolicy(start.SyncPolicy))
    return base::Fail(invalidCacheSyncResponse("download response has invalid policy"));
  if (!start.SyncEnabled) {
    if (start.SyncPolicy != "disabled")
      return base::Fail(invalidCacheSyncResponse("disabled download response has invalid policy"));
    // A disabled reply must carry no trace of a session, since returning it as disabled would
    // leave a token or descriptor unnoticed.
    if (!start.SyncToken.empty() || !start.State.empty() || start.Cache || start.Cookie)
      return base::Fail(invalidCacheSyncResponse(
          "disabled download response contains a synchronization session"));
    return start;
  }
  // The policy is already known to be one of the three valid values, so this rejects just
  // "disabled" combined with an enabled flag.
  if (!validEnabledCacheSyncPolicy(start.SyncPolicy))
    return base::Fail(invalidCacheSyncResponse("enabled download response has invalid policy"));
  if (start.SyncToken.empty() || start.State != "downloading")
    return base::Fail(invalidCacheSyncResponse("download session is incomplete"));
  // Descriptor problems are recorded instead of failing the call, because the session is already
  // open and the caller needs the returned SyncToken to finish or cancel it. The chain keeps the
  // first problem found, and the null tests come before the dereferences.
  if (!start.Cache) {
    start.SnapshotError =
        invalidCacheSyncResponse("enabled download session is missing a Cache descriptor");
  } else if (!start.Cookie) {
    start.SnapshotError =
        invalidCacheSyncResponse("download session is missing a Cookie descriptor");
  } else if (!validateCacheSyncDownloadObject(*start.Cache)) {
    start.SnapshotError = invalidCacheSyncResponse("Cache download descriptor is incomplete");
  } else if (!validateCacheSyncDownloadObject(*start.Cookie)) {
    start.SnapshotError = invalidCacheSyncResponse("Cookie download descriptor is incomplete");
  }
  return start;
}

base::Result<CacheSyncState> Service::FinishCacheSyncDownload(const base::Context& ctx,
                                                              std::string_view environment_id,
                                                              std::string_view sync_token) const {
  auto body = LUMRIK_TRY(cacheSyncSessionBody(environment_id, sync_token));
  auto state = LUMRIK_TRY(CallCacheSync<CacheSyncState>(ctx, "download", "finish", body));
  if (state.State != "editing")
    return base::Fail(invalidCacheSyncResponse("download finish did not enter editing state"));
  return state;
}

base::Result<CacheSyncUploadStart> Service::StartCacheSyncUpload(
    const base::Context& ctx, std::string_view environment_id, std::string_view sync_token,
    std::string_view sync_policy) const {
  auto body = LUMRIK_TRY(cacheSyncSessionBody(environment_id, sync_token));
  // The policy is checked locally and not added to the body. "disabled" is refused here, before
  // any request is made.
  if (!validEnabledCacheSyncPolicy(base::text::ToLowerASCII(TrimSpace(sync_policy))))
    return base::Fail(invalidCacheSyncRequest("sync_policy is invalid"));
  auto start = LUMRIK_TRY(CallCacheSync<CacheSyncUploadStart>(ctx, "upload", "start", body));
  if (start.State != "uploading")
    return base::Fail(invalidCacheSyncResponse("upload session has an invalid state"));
  // Unlike in the download start, a missing or incomplete descriptor fails the whole call, so a
  // successful result has both upload targets.
  if (!start.Cache)
    return base::Fail(
        invalidCacheSyncResponse("enabled upload session is missing a Cache descriptor"));
  if (!start.Cookie)
    return base::Fail(invalidCacheSyncResponse("upload session is missing a Cookie descriptor"));
  if (!validateCacheSyncUploadObject(*start.Cache))
    return base::Fail(invalidCacheSyncResponse("Cache upload descriptor is incomplete"));
  if (!validateCacheSyncUploadObject(*start.Cookie))
    return base::Fail(invalidCacheSyncResponse("Cookie upload descriptor is incomplete"));
  return start;
}

base::Result<CacheSyncUploadFinish> Service::FinishCacheSyncUpload(
    const base::Context& ctx, std::string_view environment_id, std::string_view sync_token,
    const CacheSyncUploadETags& etags) const {
  auto body = LUMRIK_TRY(cacheSyncSessionBody(environment_id, sync_token));
  // Both ETags are required, and the trimmed values are the ones sent and later compared.
  std::string cache(TrimSpace(etags.Cache)), cookie(TrimSpace(etags.Cookie));
  if (cache.empty() || cookie.empty())
    return base::Fail(invalidCacheSyncRequest("cache_etag and cookie_etag are required"));
  body["cache_etag"] = cache;
  body["cookie_etag"] = cookie;
  auto finish = LUMRIK_TRY(CallCacheSync<CacheSyncUploadFinish>(ctx, "upload", "finish", body));
  // The service must echo both ETags exactly as sent, besides reporting the commit; a differing
  // ETag means something else was committed and counts as failure.
  if (!finish.Committed || finish.State != "committed" || finish.CacheETag != cache ||
      finish.CookieETag != cookie)
    return base::Fail(invalidCacheSyncResponse("upload was not committed"));
  return finish;
}

base::Result<CacheSyncCancel> Service::CancelCacheSync(const base::Context& ctx,
                                                       std::string_view environment_id,
                                                       std::string_view sync_token) const {
  auto body = LUMRIK_TRY(cacheSyncSessionBody(environment_id, sync_token));
  auto cancel = LUMRIK_TRY(CallCacheSync<CacheSyncCancel>(ctx, "", "cancel", body));
  if (!cancel.Cancelled || cancel.State != "cancelled")
    return base::Fail(invalidCacheSyncResponse("session was not cancelled"));
  // Built afresh from the two values just verified, so nothing else from the reply reaches the
  // caller.
  return CacheSyncCancel{true, "cancelled"};
}

// Leaves out credentials, query and fragment, so URLs differing only in those share a scope. Input
// that cannot be parsed gives an empty string, which callers must be ready for.
std::string CacheSyncScopeOf(std::string_view base_url) {
  std::string_view trimmed = TrimSpace(base_url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto u = base::url::Parse(trimmed);
  if (!u) return "";
  u->user.reset();
  u->force_query = false;
  u->raw_query.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  std::string out = u->String();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace lumrik::profile

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "launcher/internal/browser/configipc/configipc.hpp"
#include "launcher/internal/fingerprint/fingerprint.hpp"
#include "launcher/internal/localapi/internal.hpp"
#include "launcher/internal/localapi/localapi.hpp"

namespace lumrik::localapi {

namespace json = base::json;
using namespace detail;
using base::text::TrimSpace;

namespace {

inline constexpr std::int64_t codeProfileNotFound = 30001;

struct runtimeRequest {
  std::string uuid;
  std::int64_t user_id = 0;
};

}  // namespace
}  // namespace lumrik::localapi

namespace lumrik::base::json {
template <>
struct Record<localapi::runtimeRequest> {
  using T = localapi::runtimeRequest;
  static constexpr auto fields = std::tuple{Field("uuid", &T::uuid), Field("user_id", &T::user_id)};
};
}  // namespace lumrik::base::json

namespace lumrik::localapi {
namespace {

struct runtimeState {
  std::shared_ptr<const localapi::Client> client;
  std::shared_ptr<BrowserRuntime> runtime;
  std::int64_t largest = kDefaultMaxBodyBytes;
  std::function<bool()> updateRequired;
  std::chrono::milliseconds reportTimeout{};
  // The open-result reports; joined when the routes go.
  base::TaskGroup reports;
};

void writeProfileFetchError(base::HttpResponseWriter& w, const base::Error& err) {
  MarkCause(w, err);
  if (const BackendError* be = BackendErrorOf(err)) {
    WriteLocalError(w, be->HTTPStatus, be->Code, be->Message, be->RequestID);
    return;
  }
  if (const profile::Error* pe = profile::ErrorOf(err)) {
    if (pe->Code != 0) {
      WriteLocalError(w, pe->Status, pe->Code, pe->Message, pe->RequestID);
      return;
    }
    if (pe->Status == 400) {
      WriteLocalError(w, 400, CodeInvalidRequest, "local api request invalid");
      return;
    }
  }
  if (const auto* invalid = err.As<InvalidSuccessResponse>()) {
    WriteLocalError(w, 502, CodeDependencyUnavailable,
                    "local dependency returned an invalid success response", invalid->RequestID);
    return;
  }
  if (base::text::ToLowerASCII(err.Text()).find("fingerprint") != std::string::npos) {
    WriteLocalError(w, 502, CodeInvalidFingerprint, "profile fingerprint invalid");
    return;
  }
  WriteLocalError(w, 502, CodeDependencyUnavailable, "local dependency unavailable");
}

bool profileErrorWithCode(base::HttpResponseWriter& w, const base::Error& err) {
  const profile::Error* pe = profile::ErrorOf(err);
  if (!pe || pe->Code == 0) return false;
  WriteLocalError(w, pe->Status, pe->Code, pe->Message, pe->RequestID);
  return true;
}

void writeOpenError(base::HttpResponseWriter& w, const base::Error& err) {
  MarkCause(w, err);
  if (profileErrorWithCode(w, err)) return;
  const profile::Error* pe = profile::ErrorOf(err);
  if (err.Is(environment::ErrAlreadyRunning))
    WriteLocalError(w, 409, CodeProfileAlreadyRunning, "profile already running");
  else if (err.Is(environment::ErrOperationInProgress))
    WriteLocalError(w, 409, CodeOperationInProgress, "profile operation in progress");
  else if (pe && pe->Status == 409)
    WriteLocalError(w, 409, CodeOperationInProgress, "profile synchronization is busy");
  else if (err.Is(environment::ErrRuntimeShuttingDown))
    WriteLocalError(w, 503, 140006, "environment runtime is shutting down");
  else if (err.Is(fingerprint::ErrEnvironmentIPUnavailable))
    WriteLocalError(w, 502, 140007, "environment IP metadata unavailable");
  else if (err.Is(fingerprint::ErrInvalidConfiguration) ||
           err.Is(configipc::ErrInvalidConfiguration))
    WriteLocalError(w, 502, CodeInvalidFingerprint, "profile fingerprint invalid");
  else
    WriteLocalError(w, 500, CodeBrowserStartFailed, "browser start failed");
}

void writeCloseError(base::HttpResponseWriter& w, const base::Error& err) {
  MarkCause(w, err);
  if (profileErrorWithCode(w, err)) return;
  if (err.Is(environment::ErrNotRunning))
    WriteLocalError(w, 404, CodeProfileNotRunning, "profile not running");
  else if (err.Is(environment::ErrOperationInProgress))
    WriteLocalError(w, 409, CodeOperationInProgress, "profile operation in progress");
  else
    WriteLocalError(w, 500, CodeBrowserCloseFailed, "browser close failed");
}

bool validateRuntimeDependencies(base::HttpResponseWriter& w, const runtimeState& s,
                                 const std::string& key) {
  if (!ValidAPIKey(key)) {
    WriteLocalError(w, 401, CodeInvalidAPIKey, "local api key invalid");
    return false;
  }
  if (!s.client || !s.runtime) {
    WriteLocalError(w, 503, CodeDependencyUnavailable, "local dependency unavailable");
    return false;
  }
  return true;
}

std::optional<runtimeRequest> decodeRuntimeRequest(const base::HttpRequest& r,
                                                   base::HttpResponseWriter& w,
                                                   std::int64_t largest) {
  auto body = ReadRequestBody(r, largest);
  if (!body) {
    WriteBodyError(w, body.error());
    return std::nullopt;
  }
  runtimeRequest req;
  bool ok = body->has_value();
  if (ok) {
    auto parsed = json::Parse(**body);
    ok = parsed && parsed->is_object() && json::DecodeLenient(**body, req).has_value();
  }
  if (!ok || TrimSpace(req.uuid).empty()) {
    WriteLocalError(w, 400, CodeInvalidRequest, "local api request invalid");
    return std::nullopt;
  }
  req.uuid = std::string(TrimSpace(req.uuid));
  return req;
}

// Unix seconds of an RFC 3339 time; 0 when absent or unreadable.
std::int64_t unixSeconds(const std::optional<std::string>& t) {
  if (!t) return 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  if (std::sscanf(t->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return 0;
  std::string_view rest = std::string_view(*t).substr(static_cast<std::size_t>(used));
  if (rest.starts_with('.'))
    rest.remove_prefix(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
  int offset = 0;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
    const int oh = std::atoi(std::string(rest.substr(1, 2)).c_str());
    const int om = std::atoi(std::string(rest.substr(4, 2)).c_str());
    offset = (rest[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (rest != "Z" && rest != "z") {
    return 0;
  }
  using namespace std::chrono;
  const sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)},
                                      std::chrono::day{static_cast<unsigned>(d)}};
  return day.time_since_epoch() / seconds(1) + h * 3600 + mi * 60 + s - offset;
}

void handleOpenProfile(const base::HttpRequest& r, base::HttpResponseWriter& w,
                       const std::shared_ptr<runtimeState>& s) {
  const std::string key = APIKeyOf(r);
  if (!validateRuntimeDependencies(w, *s, key)) return;
  auto req = decodeRuntimeRequest(r, w, s->largest);
  if (!req) return;
  if (req->user_id <= 0) {
    WriteLocalError(w, 400, CodeInvalidRequest, "local api request invalid");
    return;
  }
  auto id = profile::ValidateID(req->uuid);
  if (!id) {
    writeProfileFetchError(w, id.error());
    return;
  }
  // Every open that passed the ID check is reported, as a failure unless it succeeded;
  // the answer never waits for the report.
  bool succeeded = false;
  struct reportOnExit {
    std::shared_ptr<runtimeState> s;
    std::string key, id;
    const bool& succeeded;
    ~reportOnExit() {
      std::shared_ptr<const Client> client = s->client;
      (void)profile::ReportOpenResultAsync(
          s->reports, id, succeeded,
          [client, key = key](const base::Context& ctx, std::string_view id, bool success) {
            return client->ReportProfileOpenResult(ctx, key, id, success);
          },
          {.Timeout = s->reportTimeout});
    }
  } report{s, key, *id, succeeded};

  auto config = s->client->FetchProfileLaunchConfig(r.ctx, key, *id);
  if (!config) {
    writeProfileFetchError(w, config.error());
    return;
  }
  config->UserID = std::to_string(req->user_id);

  // Under the request's context: a caller that goes away cancels the open.
  auto open = [&]() -> base::Result<environment::OpenResponse> {
    if (auto* withResources = dynamic_cast<ResourceBrowserRuntime*>(s->runtime.get())) {
      auto control = std::make_shared<profile::Service>(s->client->CacheSyncProfileService(key));
      std::shared_ptr<profilesync::Synchronizer> sync =
          profilesync::NewManager(profilesync::NewServiceControl(*control));
      return withResources->OpenProfileWithResources(r.ctx, std::move(*config), std::move(sync),
                                                     plugins::NewManager(control));
    }
    if (auto* withSync = dynamic_cast<CacheSyncBrowserRuntime*>(s->runtime.get())) {
      std::shared_ptr<profilesync::Synchronizer> sync = profilesync::NewManager(
          profilesync::NewServiceControl(s->client->CacheSyncProfileService(key)));
      return withSync->OpenProfileWithCacheSync(r.ctx, std::move(*config), std::move(sync));
    }
    return s->runtime->OpenProfile(r.ctx, std::move(*config));
  };
  auto opened = open();
  if (!opened) {
    writeOpenError(w, opened.error());
    return;
  }
  succeeded = true;
  json::Json data = json::Json::object();
  data["uuid"] = opened->EnvironmentID;
  data["name"] = opened->EnvironmentName;
  data["status"] = "running";
  data["pid"] = opened->PID;
  data["user_data_dir"] = opened->UserDataDir;
  if (opened->Plugins) data["plugins"] = json::ToJson(*opened->Plugins);
  WriteLocalEnvelope(w, 200, 0, "success", data);
}

void handleCloseProfile(const base::HttpRequest& r, base::HttpResponseWriter& w,
                        const std::shared_ptr<runtimeState>& s) {
  const std::string key = APIKeyOf(r);
  if (!validateRuntimeDependencies(w, *s, key)) return;
  auto req = decodeRuntimeRequest(r, w, s->largest);
  if (!req) return;
  if (auto identity = s->client->FetchProfileIdentity(r.ctx, key, req->uuid); !identity) {
    writeProfileFetchError(w, identity.error());
    return;
  }
  auto closed = s->runtime->CloseProfile(req->uuid);
  if (!closed) {
    writeCloseError(w, closed.error());
    return;
  }
  json::Json data = json::Json::object();
  data["uuid"] = closed->EnvironmentID;
  data["status"] = closed->Status.State;
  WriteLocalEnvelope(w, 200, 0, "success", data);
}

void handleProfileStatuses(const base::HttpRequest& r, base::HttpResponseWriter& w,
                           const std::shared_ptr<runtimeState>& s) {
  const std::string key = APIKeyOf(r);
  if (!validateRuntimeDependencies(w, *s, key)) return;
  std::string wanted;
  if (auto query = QueryOf(r)) {
    auto it = query->find("uuid");
    if (it != query->end() && !it->second.empty()) wanted = std::string(TrimSpace(it->second[0]));
  }
  std::map<std::string, ProfileIdentity> known;
  if (!wanted.empty()) {
    auto identity = s->client->FetchProfileIdentity(r.ctx, key, wanted);
    if (!identity) {
      writeProfileFetchError(w, identity.error());
      return;
    }
    wanted = identity->UUID;
    known[identity->UUID] = *identity;
  } else if (auto valid = s->client->ValidateAPIKey(r.ctx, key); !valid) {
    writeProfileFetchError(w, valid.error());
    return;
  }
  std::vector<json::Json> list;
  for (const environment::Status& st : s->runtime->ProfileStatuses()) {
    if (!wanted.empty() && st.EnvironmentID != wanted) continue;
    auto found = known.find(st.EnvironmentID);
    if (found == known.end()) {
      auto identity = s->client->FetchProfileIdentity(r.ctx, key, st.EnvironmentID);
      if (!identity) {
        const BackendError* be = BackendErrorOf(identity.error());
        if (be && be->Code == codeProfileNotFound) continue;  // another account's
        writeProfileFetchError(w, identity.error());
        return;
      }
      found = known.emplace(st.EnvironmentID, *identity).first;
    }
    json::Json item = json::Json::object();
    item["uuid"] = st.EnvironmentID;
    const std::string& name = found->second.Name.empty() ? st.EnvironmentName : found->second.Name;
    if (!name.empty()) item["name"] = name;
    item["status"] = st.State;
    if (st.PID != 0) item["pid"] = st.PID;
    item["started_at"] = unixSeconds(st.StartedAt);
    item["stopped_at"] = unixSeconds(st.ExitedAt);
    item["exit_error"] = st.ExitError;
    if (st.Plugins) item["plugins"] = json::ToJson(*st.Plugins);
    list.push_back(std::move(item));
  }
  std::sort(list.begin(), list.end(), [](const json::Json& a, const json::Json& b) {
    return a["uuid"].get_ref<const std::string&>() < b["uuid"].get_ref<const std::string&>();
  });
  json::Json data = json::Json::object();
  data["total"] = list.size();
  data["list"] = json::Json::array();
  for (auto& item : list) data["list"].push_back(std::move(item));
  WriteLocalEnvelope(w, 200, 0, "success", data);
}

}  // namespace

void RegisterRuntimeRoutes(base::Router* mux, RuntimeOptions opts) {
  if (!mux) NilMux();
  auto s = std::make_shared<runtimeState>();
  s->client = std::move(opts.Client);
  s->runtime = std::move(opts.Runtime);
  s->largest = opts.MaxBodyBytes > 0 ? opts.MaxBodyBytes : kDefaultMaxBodyBytes;
  s->updateRequired = std::move(opts.UpdateRequired);
  s->reportTimeout = opts.ReportTimeout;
  mux->Handle("POST", "/profiles/open",
              [s](const base::HttpRequest& r, base::HttpResponseWriter& w) {
                if (s->updateRequired && s->updateRequired()) {
                  WriteLocalError(w, 426, CodeClientUpdateRequired, "client update required");
                  return;
                }
                handleOpenProfile(r, w, s);
              });
  mux->Handle("POST", "/profiles/close",
              [s](const base::HttpRequest& r, base::HttpResponseWriter& w) {
                handleCloseProfile(r, w, s);
              });
  mux->Handle("GET", "/profiles/status",
              [s](const base::HttpRequest& r, base::HttpResponseWriter& w) {
                handleProfileStatuses(r, w, s);
              });
}

}  // namespace lumrik::localapi

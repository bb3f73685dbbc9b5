// Minimal forms of the parts that later work supplies: the Local API's handler and the
// update manager.
#include "base/json.hpp"
#include "launcher/internal/app/run.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/runtimepaths/runtimepaths.hpp"

namespace lumrik::app {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

void WriteJSONAnswer(base::HttpResponseWriter& w, int status, const json::Json& body) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetStatus(status);
  w.Write(json::Encode(body) + "\n");
}

void NotFound(base::HttpResponseWriter& w, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  w.Write(std::string(text) + "\n");
}

class IdleUpdateManager final : public UpdateManager {
 public:
  base::Result<bool> RecoverInterruptedApply() override { return false; }
  bool ApplyInProgress() override { return false; }
  std::string SnapshotState() override { return "idle"; }
  base::Result<> Apply(bool, bool) override { return base::Failf("update package is not ready"); }
  void Start(const base::Context&) override {}
  void Shutdown() override {}
  bool ApplyOnExit() override { return false; }
  bool BlocksBusinessOperations() override { return false; }
};

}  // namespace

base::HttpHandler newMinimalLocalAPIHandler(LocalAPIHandlerOptions options) {
  return [advertised = options.AdvertisedBaseURL](const base::HttpRequest& req,
                                                  base::HttpResponseWriter& w) {
    if (req.path == "/health" && req.method == "GET") {
      std::string base_url = advertised;
      while (base_url.ends_with('/')) base_url.pop_back();
      if (base_url.empty()) base_url = "http://" + std::string(req.Header("Host").value_or(""));
      json::Json body = json::Json::object();
      body["service"] = "lumrik-local-api";
      body["api_version"] = "v1";
      body["base_url"] = base_url;
      body["channel"] = std::string(buildinfo::Channel);
      WriteJSONAnswer(w, 200, body);
      return;
    }
    NotFound(w, "local api route not found");
  };
}

std::unique_ptr<UpdateManager> newIdleUpdateManager(const UpdateOptions&) {
  return std::make_unique<IdleUpdateManager>();
}

}  // namespace lumrik::app

#include "testing/mainjob/standins.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/plugins/plugins.hpp"
#include "testing/cloud/cloud_standin.hpp"
#include "testing/iplookup/iplookup_standin.hpp"
#include "testing/releaseserver/releaseserver.hpp"
#include "testing/releasesign/releasesign.hpp"

namespace lumrik::testing::mainjob {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used twice and must agree: the lookup script accepts this key, and Config hands it to the
// launcher.
constexpr const char* kIPDataKey = "lumrik-standin-ipdata-key";
// The signature is served at this path plus ".sig", and the package's relative URL is resolved
// against its directory, "/test/".
constexpr const char* kManifestPath = "/test/latest.json";
// Download and upload name the same paths, and both must stay under "/storage/", the prefix that
// cloudScript routes to the object storage.
constexpr const char* kCachePath = "/storage/environment/cache.zip";
constexpr const char* kCookiePath = "/storage/environment/cookie.json";
// Put into the storage URLs by doorRoutes and into the storage route by cloudScript; a change to
// one side alone would break the match.
constexpr const char* kSignature = "standin-signature";

// Wraps an answer's payload the way the cloud's API replies: HTTP status 200 outside, code 0 and
// the data inside the body.
json envelope(const json& data) {
  return {{"status", 200},
          {"body_json",
           {{"code", 0}, {"message", "ok"}, {"data", data}, {"request_id", "req-standin"}}}};
}

// Takes the route by value and returns it with a required header, so callers move a route in and
// store the result back.
json requireHeader(json route, const std::string& header, const std::string& value) {
  const std::string message =
      "the stand-in cloud refuses this " + header + ": use the one that scripts/run.sh prints";
  // "values" is a list with one entry. The refusal is a complete answer of its own, with status
  // 401 and code 10002 in the body.
  route["require"] = {
      {"header", header},
      {"values", {value}},
      {"refusal",
       {{"status", 401},
        {"body_json",
         {{"code", 10002}, {"message", message}, {"request_id", "req-standin-auth"}}}}}};
  return route;
}

// The routes of one door: the Local API's ("/api/v1/local", the caller's key) or the
// bridge's ("/api/v1", the signed-in user's token). Both reach the same environment and
// the same objects in storage.
std::vector<json> doorRoutes(const std::string& base_url, int proxy_port, bool local) {
  // With local true a path reads "/api/v1/local/profiles" and needs X-API-Key; otherwise it reads
  // "/api/v1/profiles" and needs Authorization with "Bearer " before the token.
  const std::string api = local ? "/api/v1/local" : "/api/v1";
  const std::string header = local ? "X-API-Key" : "Authorization";
  const std::string credential = local ? kAPIKey : std::string("Bearer ") + kToken;
  const json detail = {{"uuid", kEnvironmentID},
                       {"name", kEnvironmentName},
                       {"fingerprint", standin::FingerprintFollowingTheExit()},
                       {"proxy", {{"type", "http"}, {"host", "127.0.0.1"}, {"port", proxy_port}}},
                       {"platform", "windows"}};
  // For the cache this gives base_url + "/storage/environment/cache.zip?sig=standin-signature".
  // The lambda holds base_url by reference and is used only inside this function.
  auto download = [&](const char* path) {
    return json{{"download_url", base_url + path + "?sig=" + kSignature},
                {"download_expired_time", 600}};
  };
  // The object key is the storage path itself, so the key and the path in the URL cannot drift
  // apart.
  auto upload = [&](const char* path) {
    return json{{"object_key", path},
                {"method", "PUT"},
                {"upload_url", base_url + path + "?sig=" + kSignature},
                {"upload_expired_time", 600}};
  };
  const std::string sync = api + "/profiles/cacheSync/";
  // Written out by hand because it names a handler, "commit_upload", where the neighbouring sync
  // routes carry a ready answer.
  json finish = {
      {"method", "POST"}, {"path", sync + "upload/finish"}, {"handler", "commit_upload"}};
  // The detail route answers by the "uuid" query parameter and gives 404 for an unknown one. The
  // plugin snapshot's digest is computed over an empty list, to agree with the empty "plugins"
  // array beside it.
  std::vector<json> routes = {
      {{"method", "GET"},
       {"path", api + "/profiles/detail"},
       {"handler", "by_query"},
       {"param", "uuid"},
       {"answers", {{kEnvironmentID, envelope(detail)}}},
       {"otherwise",
        standin::JsonAnswer(
            404, R"({"code":30001,"message":"profile not found","request_id":"req-standin"})")}},
      standin::Route("GET", api + "/profiles", {envelope({{"list", json::array({detail})}})}),
      standin::Route("POST", api + "/profiles/open-result", {envelope(json::object())}),
      standin::Route("POST", sync + "download/start",
                     {envelope({{"sync_enabled", true},
                                {"sync_policy", "user"},
                                {"sync_token", "standin-sync"},
                                {"state", "downloading"},
                                {"cache", download(kCachePath)},
                                {"cookie", download(kCookiePath)}})}),
      standin::Route("POST", sync + "download/finish", {envelope({{"state", "editing"}})}),
      standin::Route("POST", sync + "upload/start",
                     {envelope({{"state", "uploading"},
                                {"cache", upload(kCachePath)},
                                {"cookie", upload(kCookiePath)}})}),
      finish,
      standin::Route("POST", sync + "cancel",
                     {envelope({{"cancelled", true}, {"state", "cancelled"}})}),
      standin::Route("GET", api + "/plugins/snapshot",
                     {envelope({{"environment_uuid", kEnvironmentID},
                                {"complete", true},
                                {"snapshot_digest", plugins::Digest({})},
                                {"generated_at", 1},
                                {"plugins", json::array()}})}),
  };
  // Added before the loop below, so that this route demands the token as well.
  if (!local)
    routes.push_back(standin::Route("GET", "/api/v1/auth/me", {envelope({{"uid", kUserID}})}));
  for (json& r : routes) r = requireHeader(std::move(r), header, credential);
  return routes;
}

// Joins both doors. The storage and page routes are appended afterwards and so carry no header
// requirement; storage URLs carry the signature instead.
json cloudScript(const std::string& base_url, int proxy_port) {
  std::vector<json> routes = doorRoutes(base_url, proxy_port, true);
  for (json& r : doorRoutes(base_url, proxy_port, false)) routes.push_back(std::move(r));
  routes.push_back({{"method", "*"},
                    {"path_prefix", "/storage/"},
                    {"handler", "object_storage"},
                    {"signature", kSignature}});
  // What the control window shows of the web application.
  routes.push_back(standin::Route("GET", "/",
                                  {{{"status", 200},
                                    {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                                    {"body",
                                     "<!doctype html><title>Lumrik stand-in cloud</title>"
                                     "<p>The stand-in cloud of the Lumrik test channel.</p>"}}}));
  return standin::Script(std::move(routes));
}

// Reads in binary, so archive bytes stay unchanged. An empty file gives an empty string, and only
// a failed open is reported as an error.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("read {}: cannot open", path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An update bundle: the Updater and the two programs of the payload.
base::Result<std::string> bundle(const std::string& updater, const fs::path& scratch) {
  const fs::path path = scratch / "bundle.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return base::Failf("create update bundle: libzip error {}", err);
  // Must outlive zip_close: libzip reads the buffers when the archive is written, not when they
  // are added.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Updater.exe", updater},
      {"payload/Launcher.exe", "stand-in launcher of the offered release"},
      {"payload/Portvane.exe", "stand-in gateway of the offered release"}};
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to free the data, which belongs to entries.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    // On success the archive owns the source. On failure it is still ours to free, and freeing a
    // null source does nothing.
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      zip_discard(za);
      return base::Failf("add {} to update bundle", name);
    }
  }
  // This is where the file gets written. A failed close leaves the archive open, so it has to be
  // discarded.
  if (zip_close(za) != 0) {
    zip_discard(za);
    return base::Failf("write update bundle");
  }
  // The bytes are taken before the file is removed, and a read error is returned after the same
  // cleanup.
  auto bytes = readFile(path.string());
  std::error_code ec;
  fs::remove(path, ec);
  return bytes;
}

// UTC to the second, in the form YYYY-MM-DDTHH:MM:SSZ: 20 characters and the terminator, within
// the 32 of the buffer.
std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

struct StandIns::Parts {
  std::string scratch;
  std::unique_ptr<standin::CloudStandIn> cloud;
  std::unique_ptr<standin::IPLookupStandIn> lookups;
  std::unique_ptr<base::Process> proxy;
  std::string proxyJournal;
  int proxyPort = 0;
  std::unique_ptr<releaseserver::Server> release;
  std::string publicKey;

  // Copes with a partly filled object, since Start may return at any step. The scratch directory
  // goes last, after the proxy that journals into it has been killed and waited for.
  ~Parts() {
    release.reset();
    if (proxy) {
      (void)proxy->Kill();
      (void)proxy->Wait(base::Context::Background());
    }
    lookups.reset();
    cloud.reset();
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }
};

StandIns::StandIns() : parts_(std::make_unique<Parts>()) {}
// Defined here because unique_ptr needs the complete Parts to destroy it, and the header only
// declares that type.
StandIns::~StandIns() = default;

base::Result<std::unique_ptr<StandIns>> StandIns::Start(const Options& options) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<StandIns> s(new StandIns());
  Parts& p = *s->parts_;
  std::string templ = (fs::temp_directory_path() / "lumrik-standins-XXXXXX").string();
  // mkdtemp replaces the X characters in place; scratch is set only on success, so the destructor
  // never removes a directory that was not created.
  if (!mkdtemp(templ.data())) return base::Failf("create stand-in scratch directory");
  p.scratch = templ;

  // The upstream proxy prints its port once it accepts connections.
  p.proxyJournal = p.scratch + "/upstream.jsonl";
  // Close-on-exec keeps stray copies of both ends out of child processes. The parent closes its
  // write end after the start, so that the read loop sees the end if the proxy dies early.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe for the upstream proxy");
  base::ProcessOptions spawn{.path = std::string(LUMRIK_BIN_DIR) + "/upstreamproxy",
                             .kill_on_parent_exit = true};
  spawn.args = {"http", "--journal", p.proxyJournal};
  auto proxy = base::Process::StartWithOutput(spawn, out[1], STDERR_FILENO);
  ::close(out[1]);
  std::string line;
  char c;
  if (proxy)
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (!proxy) return base::Fail(base::Wrap(proxy.error(), "start the upstream proxy stand-in"));
  // Stored before the line is parsed, so a proxy that printed something else is still stopped. An
  // empty line also fails the parse.
  p.proxy = std::move(*proxy);
  if (std::sscanf(line.c_str(), "%d", &p.proxyPort) != 1)
    return base::Failf("upstream proxy stand-in did not start: {}", line);

  // This constructor reports failure by throwing, while Start reports through its Result.
  try {
    p.lookups =
        std::make_unique<standin::IPLookupStandIn>(standin::BerlinExitScript(kExitIP, kIPDataKey));
  } catch (const std::exception& e) {
    return base::Failf("start the IP lookup stand-ins: {}", e.what());
  }

  p.cloud = LUMRIK_TRY_WRAP(standin::CloudStandIn::Start(), "start the cloud stand-in");
  // Set after the start, because the script contains the cloud's own address.
  p.cloud->SetScript(cloudScript(p.cloud->BaseURL(), p.proxyPort));

  p.release = LUMRIK_TRY_WRAP(releaseserver::Server::Start(), "start the release server stand-in");
  // A fresh key pair for each Start. The public half reaches the launcher through Config; the
  // private half stays in this function.
  const auto keys = LUMRIK_TRY(releasesign::Generate());
  p.publicKey = base::base64::Encode(keys.public_key);
  // With no options the build's version is offered. With offer_version "9.0.0" the manifest says
  // 9.0.0, and current_version has no effect.
  const std::string current =
      options.current_version.empty() ? std::string(buildinfo::Version) : options.current_version;
  const std::string version = options.offer_version.empty() ? current : options.offer_version;
  std::string updater = "#!/bin/sh\nexit 1\n";  // never started: nothing newer is offered
  if (!options.updater_path.empty()) updater = LUMRIK_TRY(readFile(options.updater_path));
  const std::string archive = LUMRIK_TRY(bundle(updater, p.scratch));
  const auto identity = LUMRIK_TRY(buildinfo::ForChannel("test"));
  // Version 9.0.0 and tag T give "9.0.0/Lumrik-Core-Update-T-9.0.0.zip". The manifest carries this
  // relative form, and the archive is stored under "/test/" plus it.
  const std::string relative =
      version + "/Lumrik-Core-Update-" + identity.ArtifactTag + "-" + version + ".zip";
  const json manifest = {
      {"schema", 1},
      {"version", version},
      {"published_at", rfc3339Now()},
      {"package",
       {{"url", relative}, {"size", archive.size()}, {"sha256", base::Sha256Hex(archive)}}}};
  // Dumped once: the signature covers exactly these bytes, so serving a second dump in another
  // format would not verify.
  const std::string doc = manifest.dump();
  const std::string signature = LUMRIK_TRY(releasesign::Sign(keys.private_key, doc));
  p.release->Put(kManifestPath, doc);
  p.release->Put(std::string(kManifestPath) + ".sig", base::base64::Encode(signature));
  p.release->Put("/test/" + relative, archive);
  return s;
}

json StandIns::Config() const {
  const Parts& p = *parts_;
  return {{"channel", "test"},
          {"app_name", "Lumrik Test"},
          {"app_url", p.cloud->BaseURL()},
          {"http_service_enabled", true},
          {"http_service_address", "127.0.0.1:18766"},
          {"ipdata_api_key", kIPDataKey},
          {"test_ip_lookup",
           {{"ipdata_url", p.lookups->IPDataURL()},
            {"olmero_url", p.lookups->OlmeroURL()},
            {"ipv6_url", p.lookups->IPv6URL()}}},
          {"update",
           {{"enabled", true},
            {"manifest_url", ReleaseManifestURL()},
            {"manifest_public_key", p.publicKey}}}};
}

std::string StandIns::CloudURL() const { return parts_->cloud->BaseURL(); }
std::string StandIns::ReleaseManifestURL() const { return parts_->release->URL(kManifestPath); }
int StandIns::UpstreamProxyPort() const { return parts_->proxyPort; }

std::vector<std::string> StandIns::CloudCalls() const {
  std::vector<std::string> out;
  for (const auto& r : parts_->cloud->Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::vector<std::string> StandIns::ProxyTargets() const {
  std::vector<std::string> out;
  // The proxy may still be writing. A half-written last line parses as discarded and is skipped,
  // and a journal that does not exist yet gives an empty list.
  std::ifstream in(parts_->proxyJournal);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("target") && j["target"].is_string())
      out.push_back(j["target"].get<std::string>());
  }
  return out;
}

std::vector<std::string> StandIns::ReleaseRequests() const {
  std::vector<std::string> out;
  for (const auto& r : parts_->release->Requests()) out.push_back(r.path);
  return out;
}

}  // namespace lumrik::testing::mainjob

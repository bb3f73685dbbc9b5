// A world for tests of the whole synchroniser: a user root on disk, the cloud stand-in
// serving the cache-sync routes and object storage, a Manager with short waits aimed at
// it, the browser stand-in that takes the cookie import over, and the lines the
// synchroniser logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "launcher/internal/perflog/perflog.hpp"
#include "launcher/internal/profile/profile.hpp"
#include "launcher/internal/profilesync/archive.hpp"
#include "launcher/internal/profilesync/manager.hpp"
#include "launcher/internal/profilesync/testsupport.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::profilesync::testing {

using nlohmann::json;

inline constexpr const char* kEnvironment = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kUser = "user-7";
inline constexpr const char* kRoutes = "/api/v1/profiles/cacheSync/";
// Both object paths must stay below "/storage/", the prefix that Publish gives to the object
// storage route.
inline constexpr const char* kCachePath = "/storage/cache.zip";
inline constexpr const char* kCookiePath = "/storage/cookie.json";

// One cookie as the cloud holds it.
inline std::string cloudCookies(const std::string& value = "cloud") {
  // The value is pasted in unescaped, so it must not contain quotes or backslashes.
  return R"([{"domain":"shop.test","hostOnly":true,"httpOnly":false,"name":"sid","path":"/",)"
         R"("sameSite":"lax","secure":true,"session":true,"storeId":"0","value":")" +
         value + R"("}])";
}

// A successful answer: code 0 with the payload under "data".
inline json envelope(const json& data) {
  return {{"status", 200}, {"body_json", {{"code", 0}, {"data", data}}}};
}
// Refusals also travel with HTTP status 200; the code in the body is what marks them, so pass a
// value other than 0.
inline json refusal(std::int64_t code, const std::string& message) {
  return {{"status", 200}, {"body_json", {{"code", code}, {"message", message}}}};
}

class SyncWorld {
 public:
  SyncWorld() {
    cloud_ = standin::StartForTest();
    if (!cloud_) throw std::runtime_error("cloud stand-in did not start");
    start = enabledStart();
    ResetManager();
  }

  void ResetManager() {
    profile::Service svc;
    svc.Client.BaseURL = cloud_->BaseURL();
    svc.Client.Authorization = [] { return std::string("Bearer tok"); };
    manager = NewManager(NewServiceControl(std::move(svc)));
    // One minimal wait in each list keeps tests of the retry paths quick.
    manager->busyDelays = {Duration(1)};
    manager->finishDelays = {Duration(1)};
    manager->uploadDelays = {Duration(1)};
  }

  json enabledStart() const {
    auto object = [&](const char* path) {
      // The "sig=s" in the query matches the signature "s" configured for the storage route in
      // Publish.
      return json{{"download_url", cloud_->BaseURL() + path + "?sig=s"},
                  {"download_expired_time", 600}};
    };
    return {{"sync_enabled", true},        {"sync_policy", "user"},
            {"sync_token", "tok-1"},       {"state", "downloading"},
            {"cache", object(kCachePath)}, {"cookie", object(kCookiePath)}};
  }
  static json disabledStart() { return {{"sync_enabled", false}, {"sync_policy", "disabled"}}; }

  // Seeds an object of object storage (the cloud's copy before any upload).
  void Seed(const char* path, const std::string& bytes, const std::string& etag) {
    // Base64 lets binary content such as a zip archive travel inside the JSON script. Seeding a
    // path again replaces its earlier object.
    seeds[path] = {{"body_base64", base64(bytes)}, {"etag", etag}};
  }

  // Publishes the script: the five session routes and object storage.
  void Publish() {
    auto upload = [&](const char* path) {
      return json{{"object_key", path},
                  {"method", "PUT"},
                  {"upload_url", cloud_->BaseURL() + path + "?sig=s"},
                  {"upload_expired_time", 600}};
    };
    json storage = {{"method", "*"},
                    {"path_prefix", "/storage/"},
                    {"handler", "object_storage"},
                    {"objects", seeds},
                    {"signature", "s"}};
    if (!storageFaults.empty()) storage["faults"] = storageFaults;
    json commit = {{"method", "POST"}, {"path", std::string(kRoutes) + "upload/finish"}};
    if (commitAnswer.is_null())
      commit["handler"] = "commit_upload";
    else
      commit["responses"] = json::array({commitAnswer});
    cloud_->SetScript(standin::Script({
        standin::Route("POST", std::string(kRoutes) + "download/start",
                       {startAnswer.is_null() ? envelope(start) : startAnswer}),
        standin::Route("POST", std::string(kRoutes) + "download/finish",
                       {envelope({{"state", "editing"}})}),
        standin::Route("POST", std::string(kRoutes) + "upload/start",
                       {envelope({{"state", "uploading"},
                                  {"cache", upload(kCachePath)},
                                  {"cookie", upload(kCookiePath)}})}),
        commit,
        standin::Route("POST", std::string(kRoutes) + "cancel",
                       {envelope({{"cancelled", true}, {"state", "cancelled"}})}),
        storage,
    }));
  }

  std::string BaseURL() const { return cloud_->BaseURL(); }
  // The environment's user data directory: user, then "BrowserEnvs", then the environment ID,
  // below the temporary root.
  std::string Dir() const { return root / (std::string(kUser) + "/BrowserEnvs/" + kEnvironment); }
  std::string BrowserEnvs() const { return root / (std::string(kUser) + "/BrowserEnvs"); }

  // "METHOD path" of every request so far.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The text must equal a whole entry of Calls, such as "POST /api/v1/profiles/cacheSync/cancel";
  // a part of one does not count.
  std::size_t Count(const std::string& call) const {
    auto calls = Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::vector<standin::RecordedRequest> Requests() const { return cloud_->Requests(); }

  std::vector<std::string> Lines() const { return lines_.Lines(); }
  bool Logged(const std::string& fragment) const {
    for (const auto& l : Lines())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

  // The stages that traces of the operation opened, in order.
  std::vector<std::string> Stages(std::string_view operation) const {
    std::vector<std::string> out;
    // The spaces and the following "stage=" make the operation match as a whole word. With
    // "prepare", a line ending in " operation=prepare stage=lock event=start" yields "lock".
    const std::string key = " operation=" + std::string(operation) + " stage=";
    for (const auto& l : Lines()) {
      auto at = l.find(key);
      if (at == std::string::npos || !l.ends_with(" event=start")) continue;
      auto name = l.substr(at + key.size());
      out.push_back(name.substr(0, name.find(' ')));
    }
    return out;
  }

  // The browser run: the stand-in takes the import over (and fills the cookie database).
  int RunBrowser(std::vector<std::string> extra = {}) const {
    // The user data directory comes first, with the caller's arguments after it.
    extra.insert(extra.begin(), "--user-data-dir=" + Dir());
    return runProgram("cookie-browser", extra, {});
  }

  static std::string base64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Whole groups of three bytes become four characters; the one or two bytes left over are
    // padded below. "db" gives 25, 6 and 8, which is "ZGI=".
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
      out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    if (i + 1 == bytes.size()) {
      unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
      out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
      unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
      out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return out;
  }

  TempDir root;
  std::unique_ptr<Manager> manager;
  // The payload of the download/start answer; tests edit it before Publish, for example to
  // disabledStart().
  json start;
  json startAnswer;   // a whole answer in place of envelope(start)
  json commitAnswer;  // a whole answer in place of the committing handler
  // Keyed by object path and filled by Seed.
  json seeds = json::object();
  // While empty, the "faults" key is left out of the storage route altogether.
  json storageFaults = json::array();

 private:
  std::unique_ptr<standin::CloudStandIn> cloud_;
  // Members are built before the constructor's body runs, so the capture is already there when the
  // first Manager is created.
  base::LogCapture lines_;
};

// Writes files (relative path -> content) under dir.
inline void writeTree(const fs::path& dir,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) writeFile(dir / rel, content);
}

// The cache archive of a profile holding these files, as bytes.
inline std::string archiveOf(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir source;
  // The directory is also created separately below, so an empty list still gives CreateArchive a
  // folder to pack.
  writeTree(source.path() / "env", files);
  fs::create_directories(source.path() / "env");
  // The archive is made beside "env", not in it, so it cannot become part of its own content.
  auto made = CreateArchive((source.path() / "env").string(), source / "cache.zip");
  if (!made) throw std::runtime_error(made.error().Text());
  return readFile(source.path() / "cache.zip");
}

// Names directly in dir that begin with prefix.
inline std::vector<std::string> namesWithPrefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // Matches keep the order in which namesIn returns them.
  for (const auto& n : namesIn(dir))
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

}  // namespace lumrik::profilesync::testing

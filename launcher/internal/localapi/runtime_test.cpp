#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "launcher/internal/environment/testworld_test.hpp"
#include "launcher/internal/localapi/testserver_test.hpp"

namespace lumrik::localapi {
namespace {

using environment::testing::kID;
using environment::testing::kOtherID;
using nlohmann::json;
using standin::JsonAnswer;
using standin::Route;
using testing::kKey;
using testing::LocalAPI;
using namespace std::chrono_literals;

constexpr const char* kThirdID = "a1b2c3d4-0000-4000-8000-000000000003";

// The environment machinery with the Chromium stand-in as what the routes drive.
class StoreRuntime : public BrowserRuntime {
 public:
  StoreRuntime(std::shared_ptr<environment::Store> store, environment::Dependencies deps)
      : store_(std::move(store)), deps_(std::move(deps)) {}
  base::Result<environment::CloseResponse> CloseProfile(std::string_view id) override {
    return service(deps_).Close(id);
  }
  base::Result<environment::OpenResponse> OpenProfile(const base::Context& ctx,
                                                      profile::BrowserLaunchConfig c) override {
    return service(deps_).OpenConfig(ctx, std::move(c));
  }
  std::vector<environment::Status> ProfileStatuses() override { return store_->Snapshot(); }

 protected:
  static environment::Service service(environment::Dependencies d) {
    auto svc = environment::NewService(std::move(d));
    if (!svc) throw std::runtime_error(svc.error().Text());
    return *svc;
  }
  std::shared_ptr<environment::Store> store_;
  environment::Dependencies deps_;
};

// Opens with the synchroniser the route made, as the bridge does.
class ResourceRuntime : public StoreRuntime, public ResourceBrowserRuntime {
 public:
  using StoreRuntime::StoreRuntime;
  base::Result<environment::OpenResponse> OpenProfileWithResources(
      const base::Context& ctx, profile::BrowserLaunchConfig c,
      std::shared_ptr<profilesync::Synchronizer> sync,
      std::shared_ptr<const plugins::Preparer> plugins) override {
    gotPlugins = plugins != nullptr;
    auto d = deps_;
    d.CacheSync = std::move(sync);
    return service(std::move(d)).OpenConfig(ctx, std::move(c));
  }
  bool gotPlugins = false;
};

std::string Detail(const std::string& uuid, const std::string& name = "Shop") {
  json fp = {{"pub_fp_items", json::object()}, {"internal_fp_items", json::object()}};
  return json({{"code", 0},
               {"message", "ok"},
               {"data", {{"uuid", uuid}, {"name", name}, {"fingerprint", fp.dump()}}},
               {"request_id", "r-" + uuid.substr(0, 4)}})
      .dump();
}

json NotFound() {
  return JsonAnswer(404, R"({"code":30001,"message":"profile not found","request_id":"r-nf"})");
}

json CloudScript(json answers) {
  json detail = {
      {"method", "GET"}, {"path", "/api/v1/local/profiles/detail"}, {"handler", "by_query"},
      {"param", "uuid"}, {"answers", std::move(answers)},           {"otherwise", NotFound()}};
  return standin::Script(
      {detail,
       Route("GET", "/api/v1/local/profiles",
             {JsonAnswer(200, R"({"code":0,"data":{"list":[]}})")}),
       Route("POST", "/api/v1/local/profiles/open-result", {JsonAnswer(200, R"({"code":0})")}),
       Route("POST", "/api/v1/local/profiles/cacheSync/download/start",
             {JsonAnswer(
                 200, R"({"code":0,"data":{"sync_enabled":false,"sync_policy":"disabled"}})")})});
}

class RuntimeRoutes : public environment::testing::World {
 protected:
  void Serve(json answers, std::shared_ptr<BrowserRuntime> runtime,
             std::function<bool()> updateRequired = {}) {
    Options o;
    o.RegisterRuntimeRoutes = [this, runtime, updateRequired](base::Router* mux) {
      RegisterRuntimeRoutes(mux, {.Client = api->client,
                                  .Runtime = runtime,
                                  .UpdateRequired = updateRequired,
                                  .ReportTimeout = 5s});
    };
    // The client is made by the fixture once the stand-in runs.
    api = std::make_unique<LocalAPI>(CloudScript(std::move(answers)), Options{}, true);
    api->server.reset();
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    api->address = (*listener)->Address();
    o.Client = api->client;
    o.AdvertisedBaseURL = "http://" + api->address;
    api->server = std::make_unique<base::HttpServer>(NewHandler(std::move(o)));
    api->server->Serve(std::move(*listener));
  }
  testing::Answer Open(const std::string& body,
                       const base::Context& ctx = base::Context::Background()) {
    return api->Do("POST", "/profiles/open", body, {{"X-API-Key", kKey}}, ctx);
  }
  std::vector<standin::RecordedRequest> Requests(std::string_view path) {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : api->cloud->Requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  // The reports run in the background: waits (60 s at most) until n have arrived.
  std::vector<std::string> Reports(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto reqs = Requests("/api/v1/local/profiles/open-result");
      if (reqs.size() >= n || std::chrono::steady_clock::now() > until) {
        std::vector<std::string> bodies;
        for (auto& r : reqs) bodies.push_back(r.body);
        return bodies;
      }
      std::this_thread::yield();
    }
  }
  static std::string Report(const std::string& id, bool success) {
    return R"({"uuid":")" + id + R"(","success":)" + (success ? "true" : "false") + "}";
  }

  std::unique_ptr<LocalAPI> api;
};

TEST_F(RuntimeRoutes, OpenListAndCloseThroughTheStore) {
  auto d = Deps();
  d.AccountDataRoot = dataDir;
  auto runtime = std::make_shared<ResourceRuntime>(store, d);
  Serve({{kID, JsonAnswer(200, Detail(kID, "Cloud name"))}}, runtime);

  auto opened = Open(R"({"uuid":"  )" + std::string(kID) + R"(  ","user_id":42,"extra":true})");
  ASSERT_EQ(opened.code(), 0) << opened.body;
  const json& data = opened.json["data"];
  EXPECT_EQ(data["uuid"], kID);
  EXPECT_EQ(data["name"], "Cloud name");
  EXPECT_EQ(data["status"], "running");
  EXPECT_GT(data["pid"].get<int>(), 0);
  EXPECT_EQ(data["user_data_dir"],
            (std::filesystem::path(dataDir) / "42" / "BrowserEnvs" / kID).string());
  EXPECT_TRUE(runtime->gotPlugins);
  // The open's synchronisation asked the cloud's local routes with the caller's key.
  auto sync = Requests("/api/v1/local/profiles/cacheSync/download/start");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].Header("X-API-Key"), kKey);
  EXPECT_EQ(sync[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(Reports(1), std::vector<std::string>{Report(kID, true)});

  auto again = Open(R"({"uuid":")" + std::string(kID) + R"(","user_id":42})");
  EXPECT_EQ(again.code(), 140003);
  EXPECT_EQ(again.message(), "profile already running");
  EXPECT_EQ(Reports(2).back(), Report(kID, false));

  auto listed = api->Do("GET", "/profiles/status");
  ASSERT_EQ(listed.code(), 0) << listed.body;
  ASSERT_EQ(listed.json["data"]["total"], 1);
  const json& item = listed.json["data"]["list"][0];
  EXPECT_EQ(item["status"], "running");
  EXPECT_EQ(item["name"], "Cloud name");
  EXPECT_GT(item["started_at"].get<std::int64_t>(), 1700000000);
  EXPECT_EQ(item["stopped_at"], 0);
  EXPECT_EQ(item["exit_error"], "");

  auto closed = api->Do("POST", "/profiles/close", R"({"uuid":")" + std::string(kID) + R"("})");
  ASSERT_EQ(closed.code(), 0) << closed.body;
  EXPECT_EQ(closed.json["data"]["uuid"], kID);
  EXPECT_EQ(closed.json["data"]["status"], "stopping");  // the exit watcher finishes it
  WaitFor(kID, "stopped");
  auto twice = api->Do("POST", "/profiles/close", R"({"uuid":")" + std::string(kID) + R"("})");
  EXPECT_EQ(twice.code(), 140005);
  EXPECT_EQ(twice.message(), "profile not running");
}

TEST_F(RuntimeRoutes, RefusalsBeforeTheRuntime) {
  auto runtime = std::make_shared<StoreRuntime>(store, Deps());
  bool update = false;
  json unconfirmed = JsonAnswer(401, Detail(kThirdID));
  Serve({{kID, JsonAnswer(200, Detail(kID))}, {kThirdID, unconfirmed}}, runtime,
        [&] { return update; });

  const std::string id(kID);
  for (const std::string& body : std::vector<std::string>{
           R"({"uuid":")" + id + R"("})", R"({"uuid":")" + id + R"(","user_id":0})",
           R"({"uuid":"  ","user_id":1})", R"({"uuid":"not-a-uuid","user_id":1})",
           R"({"uuid":")" + id + R"(","user_id":"1"})", std::string("[]"), std::string("null"),
           std::string(""), std::string("{")}) {
    auto a = Open(body);
    EXPECT_EQ(a.code(), 10001) << body;
    EXPECT_EQ(a.message(), "local api request invalid") << body;
  }
  auto big =
      Open(R"({"uuid":")" + id + R"(","user_id":1,"pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(big.message(), "request body too large");
  EXPECT_TRUE(api->cloud->Requests().empty());

  // A due mandatory update refuses the open before the key is looked at.
  update = true;
  auto gated = api->Do("POST", "/profiles/open", "{}", {});
  EXPECT_EQ(gated.code(), 140001);
  EXPECT_EQ(gated.message(), "client update required");
  update = false;

  // A profile of another account: the cloud's refusal, and a failed open reported.
  auto foreign = Open(R"({"uuid":")" + std::string(kOtherID) + R"(","user_id":7})");
  EXPECT_EQ(foreign.code(), 30001);
  EXPECT_EQ(foreign.message(), "profile not found");
  EXPECT_EQ(foreign.json["request_id"], "r-nf");
  EXPECT_EQ(Reports(1), std::vector<std::string>{Report(kOtherID, false)});

  auto closeForeign =
      api->Do("POST", "/profiles/close", R"({"uuid":")" + std::string(kOtherID) + R"("})");
  EXPECT_EQ(closeForeign.code(), 30001);
  // A refusal that says code 0 confirms nothing.
  auto closeUnconfirmed =
      api->Do("POST", "/profiles/close", R"({"uuid":")" + std::string(kThirdID) + R"("})");
  EXPECT_EQ(closeUnconfirmed.code(), 140002);
  EXPECT_EQ(closeUnconfirmed.message(), "local dependency returned an invalid success response");
  EXPECT_TRUE(store->Snapshot().empty());
}

TEST_F(RuntimeRoutes, StatusListsOnlyWhatTheCloudConfirms) {
  auto runtime = std::make_shared<StoreRuntime>(store, Deps());
  // Three environments that ended, with known times; one belongs to another account.
  for (const auto& [id, name] :
       {std::pair{kThirdID, "third"}, {kOtherID, "other"}, {kID, "first"}}) {
    environment::Status st{.EnvironmentID = id, .EnvironmentName = name, .State = "starting"};
    auto op = store->BeginStart(st);
    ASSERT_TRUE(op) << op.error().Text();
    st.State = "failed";
    st.StartedAt = "2026-03-15T08:15:02.5Z";
    st.ExitedAt = "2026-03-15T09:15:02+01:00";
    st.ExitError = "chromium exited with code 3";
    ASSERT_TRUE(store->FailStart(*op, st));
  }
  Serve({{kID, JsonAnswer(200, Detail(kID, ""))},
         {kThirdID, JsonAnswer(200, Detail(kThirdID, "Cloud third"))}},
        runtime);

  auto all = api->Do("GET", "/profiles/status");
  ASSERT_EQ(all.code(), 0) << all.body;
  const json want = {{"total", 2},
                     {"list",
                      {{{"uuid", kID},
                        {"name", "first"},
                        {"status", "failed"},
                        {"started_at", 1773562502},
                        {"stopped_at", 1773562502},
                        {"exit_error", "chromium exited with code 3"}},
                       {{"uuid", kThirdID},
                        {"name", "Cloud third"},
                        {"status", "failed"},
                        {"started_at", 1773562502},
                        {"stopped_at", 1773562502},
                        {"exit_error", "chromium exited with code 3"}}}}};
  EXPECT_EQ(all.json["data"], want);
  EXPECT_EQ(Requests("/api/v1/local/profiles").size(), 1u);  // the key check

  auto one = api->Do("GET", std::string("/profiles/status?uuid=%20") + kThirdID + "%20");
  ASSERT_EQ(one.code(), 0) << one.body;
  ASSERT_EQ(one.json["data"]["total"], 1);
  EXPECT_EQ(one.json["data"]["list"][0]["name"], "Cloud third");

  // Any other failure of one lookup fails the whole list.
  api->cloud->SetScript(
      CloudScript({{kID, JsonAnswer(500, R"({"code":10000,"message":"boom"})")}}));
  auto failed = api->Do("GET", "/profiles/status");
  EXPECT_EQ(failed.code(), 10000);
  EXPECT_EQ(failed.message(), "boom");
  EXPECT_FALSE(failed.json["data"].is_object());
}

TEST_F(RuntimeRoutes, ACallerThatGoesAwayCancelsItsOpen) {
  std::promise<void> entered, left;
  auto d = Deps();
  d.CreateProxyTimeout = 60s;
  d.CreateProxy =
      [&](const base::Context& ctx, std::string_view,
          const std::optional<profile::ProxyConfig>&) -> base::Result<environment::Channel> {
    entered.set_value();
    ctx.Done().Wait();
    left.set_value();
    return base::Fail(*ctx.Err());
  };
  auto runtime = std::make_shared<StoreRuntime>(store, d);
  Serve({{kID, JsonAnswer(200, Detail(kID))}}, runtime);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread caller(
      [&, ctx = ctx] { (void)Open(R"({"uuid":")" + std::string(kID) + R"(","user_id":5})", ctx); });
  entered.get_future().wait();
  cancel();
  caller.join();
  EXPECT_EQ(left.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Reports(1), std::vector<std::string>{Report(kID, false)});
  EXPECT_EQ(WaitFor(kID, "failed").State, "failed");
  EXPECT_TRUE(store->RegisteredProcesses().empty());
}

}  // namespace
}  // namespace lumrik::localapi

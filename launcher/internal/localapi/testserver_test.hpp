// The Local API served for real on a loopback port, in front of the cloud stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"
#include "launcher/internal/localapi/localapi.hpp"
#include "testing/cloud/cloud_standin.hpp"

namespace lumrik::localapi::testing {

// Do sends this as X-API-Key by default; a header list passed to Do replaces that default instead
// of adding to it.
inline constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The lookup finds no environment variable, so proxy settings on the test machine cannot divert
// loopback requests. Redirects are not followed, so a test sees the redirect answer itself.
inline base::http::Client NoProxy() {
  return base::http::Client(base::http::ClientOptions{
      .redirects = base::http::RedirectPolicy::kNone,
      .getenv = [](const std::string&) { return std::optional<std::string>(); }});
}

// When no response arrived, status stays 0, json stays null and body holds the text of the
// transport error.
struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json json;  // the body parsed, null when it is no JSON
  std::vector<base::http::Header> headers;
  // Names match without regard to ASCII case; of repeated headers the first one is returned.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& h : headers)
      if (base::text::EqualFoldASCII(h.name, name)) return h.value;
    return std::nullopt;
  }
  // An object without "code" gives -1. A body that was no JSON object makes value() throw, so
  // check the status or json first.
  std::int64_t code() const { return json.value("code", std::int64_t{-1}); }
  std::string message() const { return json.value("message", ""); }
};

class LocalAPI {
 public:
  // Options.Client defaults to a client of the stand-in; runtime may add routes.
  explicit LocalAPI(const nlohmann::json& script = nlohmann::json::object(), Options opts = {},
                    bool advertise = true) {
    cloud = standin::StartForTest(script);
    if (!cloud) throw std::runtime_error("cloud stand-in did not start");
    // With a caller's client or backend URL no default is built, and the client member stays null.
    if (!opts.Client && opts.BackendBaseURL.empty())
      opts.Client = client = NewClient({.BaseURL = cloud->BaseURL(), .HTTPClient = NoProxy()});
    // Port 0 lets the system choose a free port. The address must be read before the listener is
    // moved into Serve, and before NewHandler takes the options that advertise it.
    auto listener = base::TcpListener::Listen("127.0.0.1", "0");
    if (!listener) throw std::runtime_error(listener.error().Text());
    address = (*listener)->Address();
    if (advertise) opts.AdvertisedBaseURL = "http://" + address + "/";
    server = std::make_unique<base::HttpServer>(NewHandler(std::move(opts)));
    server->Serve(std::move(*listener));
  }

  Answer Do(std::string method, std::string target, std::optional<std::string> body = {},
            std::vector<base::http::Header> headers = {{"X-API-Key", kKey}},
            const base::Context& ctx = base::Context::Background()) const {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://" + address + target;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto resp = NoProxy().Do(ctx, req);
    Answer a;
    if (!resp) {
      a.body = resp.error().Text();
      return a;
    }
    a.status = resp->status;
    a.body = resp->body;
    a.headers = resp->headers;
    // With exceptions off, a parse failure yields a discarded value, which becomes null below.
    a.json = nlohmann::json::parse(a.body, nullptr, false);
    if (a.json.is_discarded()) a.json = nullptr;
    return a;
  }

  std::unique_ptr<standin::CloudStandIn> cloud;
  std::shared_ptr<const Client> client;
  std::string address;
  std::unique_ptr<base::HttpServer> server;
};

}  // namespace lumrik::localapi::testing

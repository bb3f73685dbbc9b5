// Test-side handle of the cloud stand-in (bin/cloud_standin): starts it on loopback with
// a script, replaces the script, and reads the journal of the requests it received. The
// script and journal formats are documented at the top of cloud_standin.py.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace lumrik::standin {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request line's target as sent (absolute form through a proxy)
  std::string path;
  std::string query;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<int> route;  // index of the matching route

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> Header(std::string_view name) const;
};

// A certificate for 127.0.0.1 and localhost with its key, as PEM files; the certificate
// is its own authority, so a client trusts it through its CA file.
struct TLSFiles {
  std::string cert;
  std::string key;
};
base::Result<TLSFiles> WriteSelfSignedCertificate(const std::string& dir);

struct StartOptions {
  std::string host = "127.0.0.1";
  std::optional<TLSFiles> tls;  // serve HTTPS with these
};

class CloudStandIn {
 public:
  // Starts bin/cloud_standin listening with an OS-chosen port.
  static base::Result<std::unique_ptr<CloudStandIn>> Start(const nlohmann::json& script = {},
                                                           const StartOptions& options = {});
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // "http://HOST:PORT" (https with TLS), without a trailing slash.
  std::string BaseURL() const;
  int Port() const { return port_; }

  // Replaces the script atomically; the next request sees the new one.
  void SetScript(const nlohmann::json& script);
  // Every request received so far, in order.
  std::vector<RecordedRequest> Requests() const;

 private:
  CloudStandIn() = default;
  std::string dir_;
  std::string host_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::unique_ptr<base::Process> process_;  // killed with the handle
};

// Starts a stand-in for a test: nullptr (with the reason on standard error) when it
// cannot start, so the test can ASSERT on it.
std::unique_ptr<CloudStandIn> StartForTest(const nlohmann::json& script = nlohmann::json::object(),
                                           const StartOptions& options = {});

// Script building blocks.
nlohmann::json Route(std::string method, std::string path, std::vector<nlohmann::json> responses);
nlohmann::json Script(std::vector<nlohmann::json> routes);
// A 200 answer with a JSON body given as text.
nlohmann::json JsonAnswer(int status, std::string body);

}  // namespace lumrik::standin

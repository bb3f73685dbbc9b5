// A release-server stand-in on loopback: files put by the test (signed manifests,
// signatures, archives), byte ranges, redirects, and faults a real server or network
// shows: a body cut off, a body that stops until released, a range ignored, an error
// status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::testing::releaseserver {

struct Fault {
  std::int64_t cut_after = -1;   // close the connection after this many body bytes
  std::int64_t hold_after = -1;  // stop sending after this many bytes until Release()
  bool ignore_range = false;
  int status = 0;  // answer with this status and no body instead
  int times = 1;   // how many requests the fault applies to; -1: every one
};

struct Seen {
  std::string path;
  std::string range;
  std::string user_agent;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start();
  ~Server();

  // "http://127.0.0.1:port" + path.
  std::string URL(const std::string& path) const;
  std::string Origin() const;
  void Put(const std::string& path, std::string body);
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  void SetFault(const std::string& path, Fault fault);
  // Lets held bodies continue.
  void Release();
  std::vector<Seen> Requests() const;

 private:
  Server() = default;
  void handle(const base::HttpRequest& req, base::HttpResponseWriter& w);

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::pair<std::string, int>> redirects_;
  std::map<std::string, Fault> faults_;
  std::vector<Seen> seen_;
  base::Signal released_;
  std::unique_ptr<base::HttpServer> http_;
  std::string origin_;
};

}  // namespace lumrik::testing::releaseserver

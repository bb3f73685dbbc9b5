// Test helper: a response writer that keeps what a handler wrote, for handlers served in
// process without a connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"
#include "base/text.hpp"

namespace lumrik::base::testsupport {

class ResponseRecorder final : public HttpResponseWriter {
 public:
  void SetStatus(int status) override {
    status_ = status;
    ++status_calls;
  }
  int Status() const override { return status_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    std::erase_if(headers, [&](const HttpHeader& h) { return text::EqualFoldASCII(h.name, name); });
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers.push_back({std::string(name), std::string(value)});
  }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    for (const auto& h : headers)
      if (text::EqualFoldASCII(h.name, name)) return h.value;
    return std::nullopt;
  }
  void Write(std::string_view data) override { body += data; }
  Result<> Flush() override {
    if (flush_error) return Fail(*flush_error);
    return Ok();
  }
  Result<> AcceptWebSocket(WebSocketHandler) override {
    return Failf("http: no connection to take over");
  }

  std::string Header(std::string_view name) const { return GetHeader(name).value_or(""); }

  std::vector<HttpHeader> headers;
  std::string body;
  int status_calls = 0;
  std::optional<Error> flush_error;

 private:
  int status_ = 200;
};

// As received on 127.0.0.1:18765, with that Host unless headers name one.
inline HttpRequest MakeRequest(std::string method, std::string target,
                               std::vector<HttpHeader> headers = {}, std::string body = {}) {
  HttpRequest req;
  req.local_address = "127.0.0.1:18765";
  req.remote_address = "127.0.0.1:50000";
  req.method = std::move(method);
  req.target = std::move(target);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = std::move(headers);
  if (!req.Header("Host")) req.headers.push_back({"Host", "127.0.0.1:18765"});
  req.body = std::move(body);
  return req;
}

}  // namespace lumrik::base::testsupport

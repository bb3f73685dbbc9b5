#include "launcher/internal/browser/configipc/configipc.hpp"

#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "launcher/internal/browser/configipc/endpoint.hpp"

namespace lumrik::configipc {

const base::Error ErrInvalidConfiguration =
    base::Error::Named("browser rejected fingerprint configuration");
const base::Error ErrProtocol =
    base::Error::Named("invalid fingerprint configuration protocol message");

namespace detail {
const base::Error ErrIOTimeout = base::Error::Named("i/o timeout");
const base::Error ErrEndpointClosed = base::Error::Named("fingerprint IPC endpoint closed");
}  // namespace detail

namespace {

struct helloEnvelope {
  int Version = 0;
  std::string Type;
};
struct responseType {
  int Version = 0;
  std::string Type;
};
struct errorEnvelope {
  int Version = 0;
  std::string Type;
  std::string Code;
};
struct appliedEnvelope {
  int Version = 0;
  std::string Type;
  std::string Revision;
  std::optional<plugins::LoadResult> Plugins;
};

}  // namespace
}  // namespace lumrik::configipc

namespace lumrik::base::json {
template <>
struct Record<configipc::helloEnvelope> {
  using T = configipc::helloEnvelope;
  static constexpr auto fields = std::tuple{Field("version", &T::Version), Field("type", &T::Type)};
};
template <>
struct Record<configipc::responseType> {
  using T = configipc::responseType;
  static constexpr auto fields = std::tuple{Field("version", &T::Version), Field("type", &T::Type)};
};
template <>
struct Record<configipc::errorEnvelope> {
  using T = configipc::errorEnvelope;
  static constexpr auto fields =
      std::tuple{Field("version", &T::Version), Field("type", &T::Type), Field("code", &T::Code)};
};
template <>
struct Record<configipc::appliedEnvelope> {
  using T = configipc::appliedEnvelope;
  static constexpr auto fields =
      std::tuple{Field("version", &T::Version), Field("type", &T::Type),
                 Field("revision", &T::Revision), Field("plugins", &T::Plugins)};
};
}  // namespace lumrik::base::json

namespace lumrik::configipc {

using base::Clock;
using base::Error;
using base::Result;
namespace json = base::json;

namespace {

// "<ErrProtocol>: what", with ErrProtocol reachable.
Error protocolError(std::string_view what) {
  return Error::WithCause(ErrProtocol.Text() + ": " + std::string(what), ErrProtocol);
}

Result<> readFull(detail::Conn& conn, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = LUMRIK_TRY(conn.Read(buffer + got, size - got));
    if (n == 0) return base::Fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += n;
  }
  return base::Ok();
}

Result<std::string> readFrame(detail::Conn& conn) {
  unsigned char header[4];
  LUMRIK_TRY(readFull(conn, reinterpret_cast<char*>(header), sizeof header));
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Checked before anything is allocated or read.
  LUMRIK_TRY(ValidFrameLength(length));
  std::string payload(length, '\0');
  LUMRIK_TRY(readFull(conn, payload.data(), length));
  return payload;
}

Result<> writeAll(detail::Conn& conn, std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = LUMRIK_TRY(conn.Write(data));
    if (n == 0 || n > data.size()) return base::Fail(Error("short write"));
    data.remove_prefix(n);
  }
  return base::Ok();
}

Result<> writeFrame(detail::Conn& conn, std::string_view payload) {
  const std::string frame = LUMRIK_TRY(EncodeFrame(payload));
  return writeAll(conn, frame);
}

json::Json configMessage(const std::string& revision, const std::string& config,
                         const std::optional<plugins::Manifest>& manifest) {
  json::Json message = json::Json::object();
  message["version"] = ProtocolVersion;
  message["type"] = "config";
  message["revision"] = revision;
  // Written compacted and with the HTML characters escaped, numbers as given.
  message["config"] = json::Raw(config);
  if (manifest) message["plugins"] = json::ToJson(*manifest);
  return message;
}

Result<std::string> configFrame(const std::string& revision, const std::string& config,
                                const std::optional<plugins::Manifest>& manifest) {
  auto encoded = json::EncodeChecked(configMessage(revision, config, manifest));
  if (!encoded)
    return base::Fail(base::Wrap(encoded.error(), "marshal fingerprint configuration envelope"));
  if (auto ok = ValidFrameLength(encoded->size()); !ok)
    return base::Fail(base::Wrap(ok.error(), "frame fingerprint configuration"));
  return std::move(*encoded);
}

Result<std::string> newEndpointName() {
  auto name = base::RandomHexID();
  if (!name)
    return base::Fail(base::Wrap(std::move(name.error()), "generate fingerprint IPC endpoint"));
  return name;
}

struct prepared {
  std::string config;
  std::string revision;
  std::string frame;
};

Result<prepared> prepare(std::string_view raw) {
  const std::string_view trimmed = base::text::TrimSpace(raw);
  json::ParseOptions parse;
  parse.require_utf8 = true;
  auto doc = trimmed.empty() ? Result<json::Json>(base::Fail(Error("empty")))
                             : json::Parse(trimmed, parse);
  if (!doc || !base::text::ValidUTF8(trimmed))
    return base::Fail(Error("fingerprint configuration must be valid UTF-8 JSON"));
  if (!doc->is_object())
    return base::Fail(Error("fingerprint configuration must be a JSON object"));
  prepared p;
  p.config = std::string(trimmed);
  // Names the configuration as the caller gave it, not its re-encoded form.
  p.revision = base::Sha256Hex(trimmed);
  p.frame = LUMRIK_TRY(configFrame(p.revision, p.config, std::nullopt));
  return p;
}

}  // namespace

struct Server::Access {
  static Result<std::unique_ptr<Server>> Listen(std::string_view config,
                                                std::optional<plugins::Manifest> manifest,
                                                Clock::duration timeout) {
    const auto started = Clock::now();
    auto p = LUMRIK_TRY(prepare(config));
    const std::string name = LUMRIK_TRY(newEndpointName());
    auto endpoint = detail::ListenNative(name);
    if (!endpoint)
      return base::Fail(base::Wrap(endpoint.error(), "listen for fingerprint configuration"));
    auto server = std::make_unique<Server>();
    server->endpoint_ = std::move(*endpoint);
    server->deadline_ = started + timeout;
    server->revision_ = std::move(p.revision);
    server->frame_ = std::move(p.frame);
    server->config_ = std::move(p.config);
    if (manifest) {
      // Proves that the frame with the manifest fits before the browser is started.
      auto with_plugins = configFrame(server->revision_, server->config_, manifest);
      if (!with_plugins) {
        (void)server->Close();
        return base::Fail(with_plugins.error());
      }
      server->plugins_ = std::move(manifest);
    }
    return server;
  }
};

Result<std::string> EncodeFrame(std::string_view payload) {
  LUMRIK_TRY(ValidFrameLength(payload.size()));
  std::string frame;
  frame.reserve(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(payload);
  return frame;
}

Result<> ValidFrameLength(std::size_t length) {
  if (length < 1 || length > MaxFrameSize)
    return base::Failf("frame length {} is outside 1..{}", length, MaxFrameSize);
  return base::Ok();
}

Result<std::unique_ptr<Server>> Listen(std::string_view config, const ListenOptions& options) {
  return Server::Access::Listen(config, std::nullopt, options.timeout.value_or(ExchangeTimeout));
}

Result<std::unique_ptr<Server>> ListenWithPlugins(std::string_view config,
                                                  plugins::Manifest manifest,
                                                  const ListenOptions& options) {
  LUMRIK_TRY(manifest.Validate());
  // `manifest` is the launcher's own copy from here on: the caller's cannot change it.
  return Server::Access::Listen(config, std::move(manifest),
                                options.timeout.value_or(PluginExchangeTimeout));
}

Server::Server() = default;

Server::~Server() { (void)Close(); }

std::string Server::Endpoint() const { return endpoint_ ? endpoint_->Path() : std::string(); }

std::optional<plugins::LoadResult> Server::PluginResult() const {
  std::lock_guard lock(exchange_mu_);
  return plugin_result_;
}

Result<> Server::Close() {
  if (!endpoint_) return base::Ok();
  return endpoint_->Close();
}

Result<> Server::Exchange(const base::Context& ctx, int peer_pid) {
  if (!endpoint_) return base::Fail(Error("fingerprint IPC server is not initialized"));
  std::lock_guard lock(exchange_mu_);
  if (!exchanged_) {
    exchange_err_ = base::ErrorOf(RunExchange(ctx, peer_pid));
    exchanged_ = true;
  }
  return base::FromOptional(exchange_err_);
}

namespace {

struct conversation {
  const std::string& frame;
  const std::string& revision;
  const std::string& config;
  const std::optional<plugins::Manifest>& manifest;
  std::optional<plugins::LoadResult> result;

  Result<> run(detail::Conn& conn) {
    auto hello_frame = readFrame(conn);
    if (!hello_frame)
      return base::Fail(base::Wrap(hello_frame.error(), "read fingerprint IPC hello"));
    auto hello = json::DecodeStrict<helloEnvelope>(*hello_frame);
    if (!hello || hello->Version != ProtocolVersion || hello->Type != "hello")
      return base::Fail(protocolError("invalid hello"));
    const int version = hello->Version;

    std::string out = frame;
    if (manifest) out = LUMRIK_TRY(configFrame(revision, config, manifest));
    if (auto ok = writeFrame(conn, out); !ok)
      return base::Fail(base::Wrap(ok.error(), "write fingerprint IPC configuration"));

    auto answer = readFrame(conn);
    if (!answer)
      return base::Fail(base::Wrap(answer.error(), "read fingerprint IPC acknowledgement"));
    responseType response;
    if (!json::Parse(*answer) || !json::DecodeLenient(*answer, response) ||
        response.Version != version)
      return base::Fail(protocolError("invalid response envelope"));

    if (response.Type == "error") {
      auto refusal = json::DecodeStrict<errorEnvelope>(*answer);
      if (!refusal || refusal->Version != version || refusal->Type != "error" ||
          refusal->Code != "invalid_configuration")
        return base::Fail(protocolError("invalid error response"));
      return base::Fail(ErrInvalidConfiguration);
    }
    if (response.Type != "config_applied")
      return base::Fail(protocolError("unexpected response type"));

    auto applied = json::DecodeStrict<appliedEnvelope>(*answer);
    if (!applied || applied->Version != version || applied->Type != "config_applied" ||
        !validRevision(applied->Revision) || applied->Revision != revision)
      return base::Fail(protocolError("invalid config_applied"));
    if (!manifest) {
      if (applied->Plugins)
        return base::Fail(protocolError("unexpected plugin result without manifest"));
      return base::Ok();
    }
    if (!applied->Plugins) return base::Fail(protocolError("missing plugin result"));
    if (auto valid = manifest->ValidateResult(*applied->Plugins); !valid)
      return base::Fail(protocolError(valid.error().Text()));
    result = std::move(applied->Plugins);
    return base::Ok();
  }

  static bool validRevision(const std::string& r) {
    return !r.empty() && r.size() <= 128 && base::text::ValidUTF8(r) &&
           r.find('\0') == std::string::npos;
  }
};

}  // namespace

Result<> Server::Converse(detail::Conn& conn) {
  conversation talk{frame_, revision_, config_, plugins_, std::nullopt};
  auto result = talk.run(conn);
  std::lock_guard lock(exchange_mu_);
  plugin_result_ = result ? std::move(talk.result) : std::nullopt;
  return result;
}

Result<> Server::RunExchange(const base::Context& ctx, int peer_pid) {
  // The context controls the deadline when its own is earlier.
  Clock::time_point deadline = deadline_;
  bool ctx_controls = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctx_controls = true;
  }
  auto timedOut = [&]() -> Error {
    if (auto err = ctx.Err()) return *err;
    if (ctx_controls) return base::ErrDeadlineExceeded;
    return Error("fingerprint IPC exchange timed out");
  };
  if (Clock::now() >= deadline) return base::Fail(timedOut());

  // The accept task reports the started browser's connection or the listener's error;
  // foreign clients are disconnected and the wait goes on.
  base::BoundedQueue<Result<std::unique_ptr<detail::Conn>>> accepted(1);
  detail::Endpoint& endpoint = *endpoint_;
  std::thread acceptor([&endpoint, accepted, peer_pid]() mutable {
    for (;;) {
      auto conn = endpoint.Accept();
      if (!conn) {
        accepted.TryPush(base::Fail(conn.error()));
        return;
      }
      auto pid = (*conn)->PeerPID();
      if (pid && *pid == peer_pid) {
        accepted.TryPush(std::move(conn));
        return;
      }
      (*conn)->Close();
      base::Logf("fingerprint IPC refused a client that is not the started browser pid={}",
                 pid ? *pid : -1);
    }
  });
  auto remaining = [&] {
    const auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
  };

  auto first = base::WaitAny({&accepted, &ctx.Done()}, remaining());
  if (!first || *first == 1) {
    (void)endpoint.Close();
    acceptor.join();
    // A connection reported just as the time ran out is closed with the queue's slot.
    if (auto late = accepted.TryPop(); late && *late) (**late)->Close();
    return base::Fail(first ? *ctx.Err() : timedOut());
  }
  acceptor.join();
  auto report = *accepted.TryPop();
  if (!report) return base::Fail(base::Wrap(report.error(), "accept fingerprint IPC connection"));
  std::unique_ptr<detail::Conn> conn = std::move(*report);
  // No second client can connect from here on.
  (void)endpoint.Close();
  if (auto ok = conn->SetDeadline(deadline); !ok) {
    conn->Close();
    return base::Fail(base::Wrap(ok.error(), "set fingerprint IPC deadline"));
  }

  base::BoundedQueue<Result<>> outcome(1);
  conversation talk{frame_, revision_, config_, plugins_, std::nullopt};
  std::thread talker([&talk, &conn, outcome]() mutable {
    auto result = talk.run(*conn);
    conn->Close();
    outcome.TryPush(std::move(result));
  });
  auto done = base::WaitAny({&outcome, &ctx.Done()}, remaining());
  if (!done || *done == 1) conn->Close();
  talker.join();
  auto result = *outcome.TryPop();
  if (!done || *done == 1) return base::Fail(done ? *ctx.Err() : timedOut());
  // The connection's own deadline is the exchange's: report it as the exchange's time-out.
  if (!result && result.error().Is(detail::ErrIOTimeout)) return base::Fail(timedOut());
  if (result) plugin_result_ = std::move(talk.result);
  return result;
}

}  // namespace lumrik::configipc

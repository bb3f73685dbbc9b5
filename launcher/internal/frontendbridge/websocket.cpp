#include "launcher/internal/frontendbridge/websocket.hpp"

#include <algorithm>

#include "launcher/internal/frontendbridge/runtime.hpp"

namespace lumrik::frontendbridge {

std::optional<std::string> EncodeWebSocketEvent(std::string_view type,
                                                const base::json::Json& data) {
  base::json::Json event = base::json::Json::object();
  event["type"] = std::string(type);
  event["data"] = data;
  auto text = base::json::EncodeChecked(event);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void WebSocketHub::Add(const std::shared_ptr<base::WebSocket>& client) {
  std::lock_guard lock(mu_);
  clients_.push_back({client, false, {}});
}

void WebSocketHub::Open(const base::WebSocket& client, const std::vector<std::string>& initial) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const Entry& e) { return e.ws.get() == &client; });
  if (it == clients_.end()) return;
  bool sent = true;
  for (const auto& message : initial) sent = sent && it->ws->Send(message);
  for (auto& message : it->held) sent = sent && it->ws->Send(std::move(message));
  it->held.clear();
  it->opened = true;
  if (!sent) clients_.erase(it);
}

void WebSocketHub::Remove(const base::WebSocket& client) {
  std::shared_ptr<base::WebSocket> gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Entry& e) { return e.ws.get() == &client; });
    if (it == clients_.end()) return;
    gone = std::move(it->ws);
    clients_.erase(it);
  }
  gone->Close();
}

void WebSocketHub::Broadcast(std::string_view type, const base::json::Json& data) {
  auto text = EncodeWebSocketEvent(type, data);
  if (!text) return;
  auto message = std::make_shared<const std::string>(std::move(*text));
  std::lock_guard lock(mu_);
  // Send never waits: a full queue closes that client's connection at once.
  std::erase_if(clients_, [&](Entry& e) {
    if (e.opened) return !e.ws->Send(message);
    if (e.held.size() + 2 >= queueLimit) {
      e.ws->Close();
      return true;
    }
    e.held.push_back(message);
    return false;
  });
}

std::size_t WebSocketHub::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void RegisterWebSocketRoute(RouteTable& table, const SharedRuntime& rt) {
  table.Add({
      .path = "/ws",
      .methods = {"GET"},
      .origin = OriginRule::kPresentOnly,
      .originBeforeMethod = true,
      .handler =
          [rt](const base::HttpRequest& req, base::HttpResponseWriter& w) {
            if (!base::IsWebSocketUpgrade(req)) {
              apiresponse::Error(w, 400, apiresponse::CodeInvalidRequest,
                                 "websocket upgrade required", "");
              return;
            }
            std::weak_ptr<WebSocketHub> hub = rt->wsHub;
            base::WebSocketHandler handler;
            handler.on_open = [rt, hub](const std::shared_ptr<base::WebSocket>& ws) {
              auto h = hub.lock();
              if (!h) return;
              h->Add(ws);
              std::vector<std::string> initial;
              auto statuses = rt->environments->Snapshot();
              if (auto e =
                      EncodeWebSocketEvent("environment_snapshot", base::json::ToJson(statuses)))
                initial.push_back(std::move(*e));
              if (rt->updates)
                if (auto e = EncodeWebSocketEvent("update_snapshot",
                                                  base::json::ToJson(rt->updates->Snapshot())))
                  initial.push_back(std::move(*e));
              h->Open(*ws, initial);
            };
            handler.on_close = [hub](base::WebSocket& ws) {
              if (auto h = hub.lock()) h->Remove(ws);
            };
            if (auto accepted = w.AcceptWebSocket(std::move(handler)); !accepted) {
              httplog::MarkErrorCause(w, accepted.error());
              apiresponse::Error(w, 500, apiresponse::CodeInternalError,
                                 "websocket hijacking is not supported", "");
            }
          },
  });
}

}  // namespace lumrik::frontendbridge

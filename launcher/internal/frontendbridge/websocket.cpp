#include "launcher/internal/frontendbridge/websocket.hpp"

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

std::shared_ptr<base::EventHub> NewWebSocketHub() {
  // The snapshot is at most two messages: the environments and the update manager.
  return std::make_shared<base::EventHub>(
      base::EventHubOptions{.queue_limit = kWebSocketQueueLimit, .initial_messages = 2});
}

void PublishWebSocketEvent(base::EventHub& hub, std::string_view type,
                           const base::json::Json& data) {
  if (auto text = EncodeWebSocketEvent(type, data)) hub.Broadcast(std::move(*text));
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
            std::weak_ptr<base::EventHub> hub = rt->wsHub;
            base::WebSocketHandler handler;
            handler.on_open = [rt, hub](const std::shared_ptr<base::WebSocket>& ws) {
              auto h = hub.lock();
              if (!h) return;
              h->AddHeld(ws);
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

/*
 * Keeps a single launcher running per event name and lets another process ask it to shut down,
 * both through that one named event. Listening creates the event, refuses if it already exists,
 * and starts a thread that waits on it and raises the done signal. A request opens the same name
 * and sets it, so both sides must form the name through instanceEventName. The listener and its
 * thread share one State, and closing has to end the wait and join the thread before it closes the
 * events.
 */
#include "launcher/internal/shutdownsignal/shutdownsignal.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/internal/buildinfo/buildinfo.hpp"
#include "launcher/internal/shutdownsignal/event.hpp"

namespace lumrik::shutdownsignal {

namespace {

// Only a failed cancel waits this long; an ordinary close ends the wait at once.
constexpr std::chrono::milliseconds kCancelRecheck{500};

}  // namespace

const base::Error ErrAlreadyRunning = base::Error::Named("launcher is already running");

std::string DefaultInstanceEventName(std::string_view product_id) {
  return "Local\\" + std::string(product_id) + ".Launcher.Instance";
}

std::function<std::string(std::string_view)> instanceEventName = DefaultInstanceEventName;

struct Listener::State {
  std::unique_ptr<platform::Event> shutdown_event;
  std::unique_ptr<platform::Event> cancel_event;
  base::Signal done;
  // Set by Close before the cancel event; the wait looks at it every kCancelRecheck, so
  // it ends even when setting the cancel event fails and Close can always join it.
  std::atomic<bool> abandoned{false};
  std::thread wait_task;
  std::once_flag close_once;
  base::Result<> close_result;
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)), done_(state_->done) {}

Listener::~Listener() { (void)Close(); }

base::Result<> Listener::Close() {
  // Concurrent callers block here until the first has finished, so close_result is complete
  // whenever it is read below.
  std::call_once(state_->close_once, [this] {
    State& s = *state_;
    std::optional<base::Error> cancel_error;
    s.abandoned.store(true);
    if (auto set = platform::SetCancelEvent(*s.cancel_event); !set)
      cancel_error = base::Wrap(set.error(), "cancel launcher shutdown listener");
    // The thread still waits on both events until it is joined; closing them earlier would pull
    // the handles from under a running wait.
    s.wait_task.join();
    auto close_cancel = s.cancel_event->Close();
    auto close_named = s.shutdown_event->Close();
    // A failure in one step does not skip the others; whatever went wrong is joined into a single
    // result.
    s.close_result = base::FromOptional(
        base::Error::Join({cancel_error, base::ErrorOf(close_cancel), base::ErrorOf(close_named)}));
  });
  return state_->close_result;
}

base::Result<std::unique_ptr<Listener>> Listen() { return ListenForChannel(buildinfo::Channel); }

base::Result<std::unique_ptr<Listener>> ListenForChannel(std::string_view channel) {
  const buildinfo::Identity identity = LUMRIK_TRY(buildinfo::ForChannel(channel));
  const std::string name = instanceEventName(identity.ProductID);
  // Checked apart from the creation so that an unusable name is reported without the "create
  // launcher shutdown event" prefix. RequestForChannel does the same, which gives both callers the
  // same text.
  LUMRIK_TRY(platform::CheckEventName(name));
  auto created = platform::CreateNamedEvent(name);
  if (!created) return base::Fail(base::Wrap(created.error(), "create launcher shutdown event"));
  if (created->already_existed) {
    return base::Fail(*base::Error::Join({ErrAlreadyRunning, std::move(created->close_error)}));
  }
  auto cancel = platform::CreateCancelEvent();
  if (!cancel) {
    (void)created->event->Close();
    return base::Fail(base::Wrap(cancel.error(), "create launcher shutdown listener cancel event"));
  }
  auto state = std::make_shared<Listener::State>();
  state->shutdown_event = std::move(created->event);
  state->cancel_event = std::move(*cancel);
  // The thread holds its own reference to the state, so the events and the abandoned flag outlive
  // the wait.
  state->wait_task = std::thread([state] {
    auto woken = platform::WaitNamedOrCancel(*state->shutdown_event, *state->cancel_event,
                                             state->abandoned, kCancelRecheck);
    // A failed wait counts as a shutdown request, since later requests could no longer be noticed.
    // A cancel leaves the signal unset.
    if (!woken || *woken == platform::Woken::kNamed) state->done.Set();
  });
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

base::Result<bool> Request() { return RequestForChannel(buildinfo::Channel); }

base::Result<bool> RequestForChannel(std::string_view channel) {
  const buildinfo::Identity identity = LUMRIK_TRY(buildinfo::ForChannel(channel));
  const std::string name = instanceEventName(identity.ProductID);
  LUMRIK_TRY(platform::CheckEventName(name));
  auto opened = platform::OpenNamedEvent(name);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open launcher shutdown event"));
  if (!*opened) return false;
  // The result is kept until after the close. A failing close is ignored because the request has
  // been delivered by then.
  auto set = platform::SetNamedEvent(**opened);
  (void)(*opened)->Close();
  if (!set) return base::Fail(base::Wrap(set.error(), "signal launcher shutdown event"));
  return true;
}

}  // namespace lumrik::shutdownsignal

// Named and private manual-reset events, shaped after CreateEventW, OpenEventW, SetEvent
// and WaitForMultipleObjects. The POSIX build stands in with an abstract-namespace Unix
// socket per user, logon session and event name: binding it creates the event, and a
// connection that delivers one byte sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace lumrik::shutdownsignal::platform {

class Event {
 public:
  virtual ~Event() = default;
  // Releases the handle; a second call does nothing.
  virtual base::Result<> Close() = 0;
};

struct Created {
  // Null when the event existed already and no handle is held.
  std::unique_ptr<Event> event;
  bool already_existed = false;
  // The result of releasing a handle to an existing event.
  std::optional<base::Error> close_error;
};

// Fails when the name cannot be given to the system (the UTF-16 conversion on Windows,
// the socket address length here).
base::Result<> CheckEventName(std::string_view name);

// A named manual-reset event, created unsignalled.
base::Result<Created> CreateNamedEvent(std::string_view name);
// A private manual-reset event, created unsignalled.
base::Result<std::unique_ptr<Event>> CreateCancelEvent();
base::Result<> SetCancelEvent(Event& cancel);

// Opens the named event with the right to set it; nullptr when it does not exist.
base::Result<std::unique_ptr<Event>> OpenNamedEvent(std::string_view name);
base::Result<> SetNamedEvent(Event& opened);

enum class Woken { kNamed, kCancel };
// Blocks until the named event is set or the cancel event is set, whichever first. It
// also looks at abandoned every recheck and ends as cancelled once that is true, so the
// owner can still end the wait when setting the cancel event failed.
base::Result<Woken> WaitNamedOrCancel(Event& named, Event& cancel,
                                      const std::atomic<bool>& abandoned,
                                      std::chrono::milliseconds recheck);

}  // namespace lumrik::shutdownsignal::platform

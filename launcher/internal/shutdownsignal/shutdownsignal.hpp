// The per-user, per-channel instance event: the single-instance marker of a running
// launcher and its shutdown request (set by --shutdown and by the installer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace lumrik::shutdownsignal {

namespace platform {
class Event;
}

// "launcher is already running": Listen found the event existing.
extern const base::Error ErrAlreadyRunning;

// "Local\" + product ID + ".Launcher.Instance".
std::string DefaultInstanceEventName(std::string_view product_id);
// Forms the event name from the product ID; tests replace it to get names of their own.
extern std::function<std::string(std::string_view product_id)> instanceEventName;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Raised once a shutdown is requested (or the wait for one failed).
  const base::Signal& Done() const { return done_; }

  // Stops the wait task and releases the event, once; every call returns the first
  // call's result.
  base::Result<> Close();

  struct State;

 private:
  friend base::Result<std::unique_ptr<Listener>> ListenForChannel(std::string_view channel);
  explicit Listener(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  base::Signal done_;
};

// Creates the instance event of the build's channel and starts waiting on it.
base::Result<std::unique_ptr<Listener>> Listen();
base::Result<std::unique_ptr<Listener>> ListenForChannel(std::string_view channel);

// Sets the running launcher's event. False without error when none runs.
base::Result<bool> Request();
base::Result<bool> RequestForChannel(std::string_view channel);

}  // namespace lumrik::shutdownsignal

/*
 * Wraps Win32 event objects as Event instances and turns failed system calls into errors carrying
 * the system's message. One side creates a named event and waits on it together with an unnamed
 * cancel event; the other side opens the same name and sets it. Names go through one check and
 * UTF-16 conversion first. Functions that take an Event& cast it to HandleEvent, so they accept
 * only events made here.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "base/win32_text.hpp"
#include "launcher/internal/shutdownsignal/event.hpp"

namespace lumrik::shutdownsignal::platform {
namespace {

base::Error WindowsError(DWORD err) { return base::Error(base::win32::SystemMessage(err)); }

// CreateEventW takes UTF-16; a name that is not UTF-8 has no such form.
base::Result<std::wstring> Wide(std::string_view name) {
  // An embedded NUL is refused because c_str() would end the name there, and two different names
  // could then reach the same event.
  if (!base::text::ValidUTF8(name) || name.find('\0') != std::string_view::npos)
    return base::Failf("event name {} is not valid UTF-8 text", base::text::Quote(name));
  return base::win32::Widen(name);
}

class HandleEvent final : public Event {
 public:
  explicit HandleEvent(HANDLE h) : handle(h) {}
  ~HandleEvent() override { (void)Close(); }
  base::Result<> Close() override {
    if (!handle) return base::Ok();
    // Clearing the member first makes a second Close, such as the destructor's, a successful no-op
    // instead of closing a handle value the system may have reused.
    HANDLE h = std::exchange(handle, nullptr);
    if (!::CloseHandle(h)) return base::Fail(WindowsError(::GetLastError()));
    return base::Ok();
  }
  HANDLE handle;
};

HANDLE HandleOf(Event& e) { return static_cast<HandleEvent&>(e).handle; }

}  // namespace

base::Result<> CheckEventName(std::string_view name) {
  LUMRIK_TRY(Wide(name));
  return base::Ok();
}

base::Result<Created> CreateNamedEvent(std::string_view name) {
  const std::wstring wide = LUMRIK_TRY(Wide(name));
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
  if (!h) return base::Fail(WindowsError(::GetLastError()));
  Created created;
  // CreateEventW also succeeds for an existing name, so only the last error tells the cases apart;
  // read it before another call overwrites it.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    created.already_existed = true;
    created.close_error = base::ErrorOf(HandleEvent(h).Close());
    return created;
  }
  created.event = std::make_unique<HandleEvent>(h);
  return created;
}

base::Result<std::unique_ptr<Event>> CreateCancelEvent() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) return base::Fail(WindowsError(::GetLastError()));
  return std::unique_ptr<Event>(std::make_unique<HandleEvent>(h));
}

base::Result<> SetCancelEvent(Event& cancel) {
  if (!::SetEvent(HandleOf(cancel))) return base::Fail(WindowsError(::GetLastError()));
  return base::Ok();
}

base::Result<std::unique_ptr<Event>> OpenNamedEvent(std::string_view name) {
  const std::wstring wide = LUMRIK_TRY(Wide(name));
  HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str());
  if (!h) {
    const DWORD err = ::GetLastError();
    // A null event is a success here: nobody holds the name.
    if (err == ERROR_FILE_NOT_FOUND) return std::unique_ptr<Event>();
    return base::Fail(WindowsError(err));
  }
  return std::unique_ptr<Event>(std::make_unique<HandleEvent>(h));
}

base::Result<> SetNamedEvent(Event& opened) {
  if (!::SetEvent(HandleOf(opened))) return base::Fail(WindowsError(::GetLastError()));
  return base::Ok();
}

base::Result<Woken> WaitNamedOrCancel(Event& named, Event& cancel,
                                      const std::atomic<bool>& abandoned,
                                      std::chrono::milliseconds recheck) {
  const HANDLE handles[2] = {HandleOf(named), HandleOf(cancel)};
  // At least 1 ms: zero would spin, and -1 cast to DWORD would be INFINITE, so abandoned would not
  // be looked at again.
  const DWORD slice = static_cast<DWORD>(std::max<std::int64_t>(recheck.count(), 1));
  for (;;) {
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, slice);
    // When both events are set the lower index is reported, so a shutdown request wins over a
    // cancel.
    if (r == WAIT_OBJECT_0) return Woken::kNamed;
    if (r == WAIT_OBJECT_0 + 1) return Woken::kCancel;
    if (r != WAIT_TIMEOUT) return base::Fail(WindowsError(::GetLastError()));
    if (abandoned.load()) return Woken::kCancel;
  }
}

}  // namespace lumrik::shutdownsignal::platform

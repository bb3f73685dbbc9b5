#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <openssl/rand.h>
#include <windows.h>

#include <string>

#include "base/win32_text.hpp"
#include "launcher/internal/app/probe.hpp"

namespace lumrik::app::platform {

namespace {

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  void Reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  void Set(HANDLE v) {
    Reset();
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
};

base::Error lastError(std::string_view doing) {
  const DWORD code = GetLastError();
  return base::Errorf("{}: {}", doing, base::win32::SystemMessage(code));
}

}  // namespace

// An anonymous pipe cannot be read with a time limit, so the output comes through a
// one-instance named pipe whose reading end is overlapped.
struct ProbeOutputPipe::Impl {
  OwnedHandle read;
  OwnedHandle write;
};

ProbeOutputPipe::ProbeOutputPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProbeOutputPipe::~ProbeOutputPipe() = default;

base::Result<std::unique_ptr<ProbeOutputPipe>> ProbeOutputPipe::Open() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Failf("read cryptographic random bytes");
  std::wstring name =
      L"\\\\.\\pipe\\lumrik-probe-output-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (unsigned char b : raw) {
    name += L"0123456789abcdef"[b >> 4];
    name += L"0123456789abcdef"[b & 0xf];
  }
  auto impl = std::make_unique<Impl>();
  impl->read.Set(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!impl->read.h) return base::Fail(lastError("create output pipe"));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  impl->write.Set(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!impl->write.h) return base::Fail(lastError("open output pipe"));
  return std::unique_ptr<ProbeOutputPipe>(new ProbeOutputPipe(std::move(impl)));
}

int ProbeOutputPipe::ChildEnd() const {
  return static_cast<int>(reinterpret_cast<intptr_t>(impl_->write.h));
}

void ProbeOutputPipe::CloseChildEnd() { impl_->write.Reset(); }

std::optional<base::Error> ProbeOutputPipe::CopyTo(BoundedProbeOutput& out,
                                                   const base::Context& stop) {
  std::optional<base::Error> refused;
  OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (done.h && stopped.h) {
    auto on_stop = stop.Done().OnSet([h = stopped.h] { SetEvent(h); });
    char buf[16384];
    while (!refused) {
      OVERLAPPED ov{};
      ov.hEvent = done.h;
      ResetEvent(done.h);
      DWORD got = 0;
      if (!ReadFile(impl_->read.h, buf, sizeof buf, nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: the end
        HANDLE waits[2] = {done.h, stopped.h};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(impl_->read.h, &ov);
          GetOverlappedResult(impl_->read.h, &ov, &got, TRUE);
          break;
        }
      }
      if (!GetOverlappedResult(impl_->read.h, &ov, &got, TRUE)) break;
      if (got == 0) continue;  // a zero-length write
      if (auto wrote = out.Write(std::string_view(buf, got)); !wrote) refused = wrote.error();
    }
  }
  impl_->read.Reset();
  return refused;
}

}  // namespace lumrik::app::platform

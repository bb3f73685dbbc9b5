// Windows: the named pipe "\\.\pipe\lumrik-config-<32 hex>", created fresh in byte mode
// with one instance, refusing remote clients, under an access list that admits only
// LocalSystem and this user. I/O is overlapped, so deadlines and Close end a pending call.
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/win32_text.hpp"
#include "launcher/internal/browser/configipc/endpoint.hpp"

namespace lumrik::configipc::detail {

namespace {

constexpr DWORD kBufferSize = 65536;

base::Error systemError(DWORD code) { return base::Error(base::win32::SystemMessage(code)); }

// Sole owner of a Windows handle, neither copied nor moved; release() is the way to hand it on.
// Null and INVALID_HANDLE_VALUE both count as nothing to close.
class handle {
 public:
  explicit handle(HANDLE h = nullptr) : h_(h) {}
  ~handle() { reset(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// Waits for an overlapped call on `file`, or for `cancel` or the time limit, after
// which the call is cancelled and drained.
base::Result<DWORD> finishOverlapped(HANDLE file, OVERLAPPED& ov, HANDLE cancel, DWORD limit_ms,
                                     bool& timed_out, bool& cancelled) {
  // The call's own event stands first because the lowest signalled index is reported: a call that
  // has completed wins over a cancel signalled at the same time.
  HANDLE events[2] = {ov.hEvent, cancel};
  const DWORD waited = WaitForMultipleObjects(2, events, FALSE, limit_ms);
  DWORD transferred = 0;
  // The flags are written only on this path, so callers must pass them in as false. A failed wait
  // also comes here and leaves both false; GetOverlappedResult then decides the outcome.
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    timed_out = waited == WAIT_TIMEOUT;
    cancelled = waited == WAIT_OBJECT_0 + 1;
  }
  // TRUE waits until the call has really ended, cancelled or not. Until then the system may still
  // use the OVERLAPPED, its event and the data buffer, which belong to the callers and vanish when
  // they return.
  if (!GetOverlappedResult(file, &ov, &transferred, TRUE)) {
    const DWORD code = GetLastError();
    // The client went away: the end of the stream.
    if (timed_out || cancelled || code == ERROR_BROKEN_PIPE) return 0;
    return base::Fail(systemError(code));
  }
  // This 0 is not the end of the stream; callers test the flags before they look at the value.
  if (timed_out || cancelled) return 0;
  return transferred;
}

// Owns the connected pipe instance. Read and Write both go through io(), which starts one
// overlapped call and waits for its completion, the deadline or closed_.
class pipeConn final : public Conn {
 public:
  // A manual-reset event stays signalled, so one Close ends the pending calls and also the later
  // ones.
  explicit pipeConn(HANDLE pipe)
      : pipe_(pipe), closed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Runs before the members are destroyed, so the handle is still open for the disconnect.
  ~pipeConn() override { DisconnectNamedPipe(pipe_.get()); }

  base::Result<int> PeerPID() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &pid))
      return base::Fail(systemError(GetLastError()));
    return static_cast<int>(pid);
  }

  base::Result<> SetDeadline(base::Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return base::Ok();
  }

  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return io([&](OVERLAPPED& ov) {
      return ReadFile(pipe_.get(), buffer, static_cast<DWORD>(size), nullptr, &ov);
    });
  }

  base::Result<std::size_t> Write(std::string_view data) override {
    return io([&](OVERLAPPED& ov) {
      return WriteFile(pipe_.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
    });
  }

  void Close() override { SetEvent(closed_.get()); }

 private:
  template <class Start>
  base::Result<std::size_t> io(Start start) {
    if (WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0)
      return base::Fail(base::Error("use of closed file"));
    // Each call has its own event, so a Read and a Write running at once cannot take each other's
    // completion for their own.
    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.get()) return base::Fail(systemError(GetLastError()));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    // A call that succeeds at once takes the same way as a pending one: its event is already
    // signalled, and the byte count comes from GetOverlappedResult, as none was asked for at the
    // start.
    if (!start(ov)) {
      const DWORD code = GetLastError();
      // The client was gone before the call began. This gives 0 for Write as well as Read, so a
      // writer must take 0 as no progress.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
      if (code != ERROR_IO_PENDING) return base::Fail(systemError(code));
    }
    bool timed_out = false, cancelled = false;
    auto done = finishOverlapped(pipe_.get(), ov, closed_.get(), limitMs(), timed_out, cancelled);
    if (timed_out) return base::Fail(ErrIOTimeout);
    if (cancelled) return base::Fail(base::Error("use of closed file"));
    if (!done) return base::Fail(done.error());
    return static_cast<std::size_t>(*done);
  }

  DWORD limitMs() {
    std::lock_guard lock(mu_);
    if (!deadline_) return INFINITE;
    const auto now = base::Clock::now();
    // With a limit of 0 the call is still started, and its result counts if it has completed by
    // the time of the check; otherwise it is cancelled as timed out.
    if (*deadline_ <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
    // The cap, about 24.8 days, keeps a far deadline from being cut off by the cast or turning
    // into INFINITE, which is 0xffffffff.
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
  }

  handle pipe_;
  handle closed_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> deadline_;
};

base::Result<std::wstring> currentUserSID() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    return base::Fail(base::Wrap(systemError(GetLastError()), "get current user SID"));
  handle token(raw);
  DWORD size = 0;
  // The first call is expected to fail; it only fills in the size that the second call needs.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return base::Fail(base::Wrap(systemError(GetLastError()), "get current user SID"));
  // The SID this points to lies inside buffer, so it must be turned into text while buffer is
  // alive.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (!user->User.Sid) return base::Fail(base::Error("current user SID is unavailable"));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text))
    return base::Fail(base::Wrap(systemError(GetLastError()), "get current user SID"));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Holds at most one unconnected pipe instance, and the security descriptor for its whole life,
// since Accept may need it for another instance. As accepting_ is a single flag, run one Accept at
// a time and none during destruction.
class pipeEndpoint final : public Endpoint {
 public:
  pipeEndpoint(std::wstring path, PSECURITY_DESCRIPTOR sd, HANDLE first)
      : path_(std::move(path)),
        sd_(sd),
        pipe_(first),
        closed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~pipeEndpoint() override {
    (void)Close();
    LocalFree(sd_);
  }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    HANDLE pipe = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_flag_) return base::Fail(ErrEndpointClosed);
      // After a refused client the instance is made again under the same name.
      if (!pipe_.get()) {
        // pipe_ is empty once a connection has taken the instance. The name allows a single
        // instance, so this fails while that connection still exists: destroy it before accepting
        // again.
        auto made = createInstance(path_, sd_);
        if (!made) return base::Fail(made.error());
        pipe_.reset(*made);
      }
      pipe = pipe_.get();
      accepting_ = true;
    }
    // Waits without the lock, or Close could not get in to signal closed_.
    auto connected = connect(pipe);
    std::lock_guard lock(mu_);
    accepting_ = false;
    if (closed_flag_) {
      pipe_.reset();
      return base::Fail(ErrEndpointClosed);
    }
    // A failed connect leaves the instance in pipe_, and the next Accept tries it again.
    if (!connected) return base::Fail(connected.error());
    // The connection owns the instance now; no other client finds the pipe.
    return std::unique_ptr<Conn>(std::make_unique<pipeConn>(pipe_.release()));
  }

  base::Result<> Close() override {
    std::lock_guard lock(mu_);
    if (closed_flag_) return base::Ok();
    closed_flag_ = true;
    SetEvent(closed_.get());
    // A pending Accept is still using the raw handle; it drops the instance itself after its call
    // has been drained.
    if (!accepting_) pipe_.reset();
    return base::Ok();
  }

  std::string Path() const override { return base::win32::Narrow(path_); }

  static base::Result<HANDLE> createInstance(const std::wstring& path, PSECURITY_DESCRIPTOR sd) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;
    // The first-instance flag makes creation fail if the name already exists, so the launcher does
    // not join a pipe that another process made.
    HANDLE pipe = CreateNamedPipeW(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferSize, kBufferSize, 0, &sa);
    if (pipe == INVALID_HANDLE_VALUE) return base::Fail(systemError(GetLastError()));
    return pipe;
  }

 private:
  base::Result<> connect(HANDLE pipe) {
    handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.get()) return base::Fail(systemError(GetLastError()));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (ConnectNamedPipe(pipe, &ov)) return base::Ok();
    const DWORD code = GetLastError();
    // The client came between the creation of the pipe and this call. That is a connection, though
    // the function returns FALSE, and the event would not be signalled for it.
    if (code == ERROR_PIPE_CONNECTED) return base::Ok();
    if (code != ERROR_IO_PENDING) return base::Fail(systemError(code));
    bool timed_out = false, cancelled = false;
    auto done = finishOverlapped(pipe, ov, closed_.get(), INFINITE, timed_out, cancelled);
    if (cancelled) return base::Fail(ErrEndpointClosed);
    if (!done) return base::Fail(done.error());
    return base::Ok();
  }

  std::wstring path_;
  PSECURITY_DESCRIPTOR sd_;
  std::mutex mu_;
  handle pipe_;
  handle closed_;
  // The event wakes a waiting connect; this flag, guarded by mu_, is what Accept and Close decide
  // by.
  bool closed_flag_ = false;
  bool accepting_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Endpoint>> ListenNative(std::string_view name) {
  const std::wstring sid = LUMRIK_TRY(currentUserSID());
  // Protected: full access for LocalSystem and this user, nobody else.
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return base::Fail(systemError(GetLastError()));
  const std::wstring path = L"\\\\.\\pipe\\lumrik-config-" + base::win32::Widen(name);
  // Made before the endpoint exists, so the name is already taken when the caller learns it. Until
  // the endpoint is built, sd is still owned here and must be freed on failure.
  auto first = pipeEndpoint::createInstance(path, sd);
  if (!first) {
    LocalFree(sd);
    return base::Fail(first.error());
  }
  return std::unique_ptr<Endpoint>(std::make_unique<pipeEndpoint>(path, sd, *first));
}

}  // namespace lumrik::configipc::detail

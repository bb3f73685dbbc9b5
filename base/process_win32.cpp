// Children through CreateProcessW. Each child runs in a job object of its own: killing
// the job reaches everything the child started (the POSIX process group), and with
// kill_on_parent_exit the job is killed when its last handle closes, which the system
// does when this process ends however it ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/process_common.hpp"
#include "base/task_group.hpp"
#include "base/win32_text.hpp"

namespace lumrik::base {

namespace {

using win32::SystemMessage;

std::wstring Wide(std::string_view s) { return win32::Widen(s); }

Error SysError(std::string_view doing, DWORD code) {
  return Errorf("{}: {}", doing, SystemMessage(code));
}

// One argument as the C runtime's command-line parser reads it back.
void AppendArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { Reset(); }
  void Reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

Result<std::pair<Handle, Handle>> Pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return Fail(SysError("create pipe", GetLastError()));
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  return std::pair{Handle(r), Handle(w)};
}

}  // namespace

struct Process::State {
  Handle process;
  Handle job;
  DWORD pid = 0;
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  Signal exited;
  OwnedThread waiter;

  void Reap() {
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    {
      std::lock_guard lock(mu);
      status = ExitStatus{static_cast<int>(code), 0};
      reaped = true;
    }
    exited.Set();
  }

  // The job handle is ours, so ending the job is safe even after the child's exit: it
  // ends what the child left behind.
  Result<> KillJob() {
    std::lock_guard lock(mu);
    BOOL ok = TerminateJobObject(job.h, 1);
    DWORD e = GetLastError();
    if (reaped) return Fail(ErrProcessDone);
    if (!ok) return Fail(SysError("terminate process", e));
    return Ok();
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  (void)state_->KillJob();
  state_->waiter.Join();
}

int Process::Pid() const { return static_cast<int>(state_->pid); }
const Signal& Process::Exited() const { return state_->exited; }

std::optional<ExitStatus> Process::Status() const { return detail::StatusOf(*state_); }
Result<ExitStatus> Process::Wait(const Context& ctx) const {
  return detail::WaitExit(*state_, ctx);
}

namespace {
struct CloseRequest {
  DWORD pid;
};
BOOL CALLBACK PostClose(HWND window, LPARAM param) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == reinterpret_cast<CloseRequest*>(param)->pid && IsWindowVisible(window))
    PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}
}  // namespace

// A close request to the child's top-level windows, as a user closing them would.
Result<> Process::Terminate() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return Fail(ErrProcessDone);
  }
  CloseRequest req{state_->pid};
  EnumWindows(PostClose, reinterpret_cast<LPARAM>(&req));
  return Ok();
}

Result<> Process::Kill() { return state_->KillJob(); }

Result<std::unique_ptr<Process>> Process::StartWithOutput(const ProcessOptions& o, int out_fd,
                                                          int err_fd) {
  // On Windows the "descriptors" are inheritable handles passed as integers by Run.
  HANDLE out = out_fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(out_fd)) : nullptr;
  HANDLE err = err_fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(err_fd)) : nullptr;

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, OPEN_EXISTING, 0, nullptr));
  if (null.h == INVALID_HANDLE_VALUE) return Fail(SysError("open NUL", GetLastError()));

  std::wstring app = Wide(o.path);
  std::wstring line;
  AppendArg(line, app);
  for (const auto& a : o.args) AppendArg(line, Wide(a));

  std::wstring env;
  if (o.environment) {
    for (const auto& e : *o.environment) {
      env += Wide(e);
      env += L'\0';
    }
    env += L'\0';
  }
  std::wstring dir = Wide(o.working_dir);

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return Fail(SysError("create job object", GetLastError()));
  if (o.kill_on_parent_exit) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // Only the three standard handles are inherited.
  HANDLE inherit[3] = {null.h, out ? out : null.h, err ? err : null.h};
  DWORD count = 1;
  if (inherit[1] != null.h) inherit[count++] = inherit[1];
  if (inherit[2] != null.h && inherit[2] != inherit[1]) inherit[count++] = inherit[2];
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return Fail(SysError("start process", GetLastError()));
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Always an explicit show command: without one the child inherits how the launcher was
  // started, which a hidden start of the launcher would pass on to the browser.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = static_cast<WORD>(StartupShowCommand(o));
  static_assert(SW_HIDE == 0 && SW_SHOWNORMAL == 1);
  si.StartupInfo.hStdInput = null.h;
  si.StartupInfo.hStdOutput = out ? out : null.h;
  si.StartupInfo.hStdError = err ? err : null.h;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                           o.environment ? env.data() : nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(SysError(fmt::format("exec {}", o.path), create_error));
  Handle thread(pi.hThread);
  auto state = std::make_shared<State>();
  state->process = Handle(pi.hProcess);
  state->pid = pi.dwProcessId;
  // Joined to the job before it runs a single instruction, so nothing it starts escapes.
  if (!AssignProcessToJobObject(job.h, pi.hProcess)) {
    DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    return Fail(SysError("assign process to job", e));
  }
  state->job = std::move(job);
  ResumeThread(thread.h);
  // The waiter keeps the state alive: the last owner may let go from within exited.Set().
  state->waiter = OwnedThread([state] { state->Reap(); });
  return std::unique_ptr<Process>(new Process(std::move(state)));
}

Result<> Run(const Context& ctx, const ProcessOptions& options, RunOutput& output,
             bool combine_output) {
  output = RunOutput{};
  LUMRIK_TRY(ctx.Check());
  auto out_pipe = LUMRIK_TRY(Pipe());
  std::optional<std::pair<Handle, Handle>> err_pipe;
  if (!combine_output) err_pipe = LUMRIK_TRY(Pipe());
  auto as_int = [](HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); };
  auto child = LUMRIK_TRY(
      Process::StartWithOutput(options, as_int(out_pipe.second.h),
                               as_int(err_pipe ? err_pipe->second.h : out_pipe.second.h)));
  out_pipe.second.Reset();
  if (err_pipe) err_pipe->second.Reset();

  auto reader = [](HANDLE h, std::string* sink) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
  };
  std::thread out_reader(reader, out_pipe.first.h, &output.out);
  std::thread err_reader;
  if (err_pipe) err_reader = std::thread(reader, err_pipe->first.h, &output.err);

  auto status = child->Wait(ctx);
  if (!status) {
    (void)child->Kill();  // the whole job: the pipes close with it
    child->Exited().Wait();
  }
  // What the child started may still hold the pipes; the caller's context bounds that too.
  Signal drained;
  std::thread joiner([&] {
    out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    drained.Set();
  });
  WaitAny({&drained, &ctx.Done()});
  if (!drained.IsSet()) {
    (void)child->Kill();
    if (status) status = Fail(*ctx.Err());
  }
  joiner.join();
  if (!status) return Fail(status.error());
  output.status = *status;
  return Ok();
}

}  // namespace lumrik::base

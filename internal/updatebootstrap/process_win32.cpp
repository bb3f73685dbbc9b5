// Windows: a process's identity is its ID with its creation time; children get a hidden
// window and an explicit environment block; a handshake writer that shares nothing makes
// the open fail with a passing condition.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/win32_text.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"

namespace lumrik::updatebootstrap {

namespace {
using base::win32::Narrow;
using base::win32::SystemMessage;
using base::win32::Widen;

constexpr DWORD kQueryLimited = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION

// Joins the two halves into one count of 100-nanosecond units, so identities compare as plain
// integers: high 1 and low 5 give 4294967301.
std::uint64_t ticks(const FILETIME& t) {
  return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// The usual quoting rules of CommandLineToArgvW.
void appendQuoted(std::wstring& out, const std::wstring& arg) {
  // An argument without blanks or quotes goes in as it is, backslashes included. An empty one must
  // take the quoted path, since without its pair of quotes it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  // The loop has no end condition because the end can be met right after a run of backslashes,
  // which must be written out first; the break below handles that.
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubling keeps the backslashes literal and one more escapes the quote, so one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      // Backslashes not followed by a quote are literal and need no doubling.
      out.append(backslashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
}
}  // namespace

base::Result<ProcessIdentity> Identify(int pid) {
  if (pid <= 0) return base::Failf("invalid process ID {}", pid);
  // The limited right is enough for GetProcessTimes and is granted for more processes than the
  // full query right.
  HANDLE h = OpenProcess(kQueryLimited, FALSE, static_cast<DWORD>(pid));
  if (!h) return base::Failf("open process {}: {}", pid, SystemMessage(GetLastError()));
  FILETIME created, exited, kernel, user;
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  // Saved first, because CloseHandle may change the last error.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return base::Failf("process times {}: {}", pid, SystemMessage(code));
  return ProcessIdentity{pid, ticks(created)};
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(kQueryLimited, FALSE, static_cast<DWORD>(pid));
  if (h) {
    CloseHandle(h);
    return true;
  }
  // OpenProcess reports an ID that no process has as an invalid parameter. Other errors, such as
  // access denied, mean that something is there, so the answer is yes.
  return GetLastError() != ERROR_INVALID_PARAMETER;
}

// A process object outlives its process while a handle to it is open, so opening it proves little.
// The creation time must match and the process must not have ended.
bool Alive(const ProcessIdentity& identity) {
  if (identity.pid <= 0) return false;
  // SYNCHRONIZE is what the wait below requires.
  HANDLE h = OpenProcess(kQueryLimited | SYNCHRONIZE, FALSE, static_cast<DWORD>(identity.pid));
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  FILETIME created, exited, kernel, user;
  const bool same =
      GetProcessTimes(h, &created, &exited, &kernel, &user) && ticks(created) == identity.created;
  // A process handle becomes signaled when the process ends, so a zero wait that times out means
  // it still runs.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return same && running;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  LPWCH block = GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a row of terminated strings closed by an empty one. With A=1 and B=2, the first
  // step is 3 + 1 characters and lands on B; the step after that lands on the empty string and
  // stops.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::string entry = Narrow(p);
    // Variable names ignore case on Windows, so a lower-case spelling has to be dropped too.
    if (base::text::ToUpperASCII(entry).starts_with("LUMRIK_UPDATE_")) continue;
    out.push_back(std::move(entry));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

struct Child::Handle {
  // While this handle is open the system neither reuses the ID nor discards the exit code, so no
  // result has to be cached and Kill cannot reach a stranger.
  HANDLE process = nullptr;
  int pid = -1;
};

Child::Child(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() {
  // Closing the handle does not end the process; a running child goes on.
  if (handle_ && handle_->process) CloseHandle(handle_->process);
}

int Child::Pid() const { return handle_ ? handle_->pid : -1; }

std::optional<int> Child::WaitFor(Duration limit) {
  if (!handle_ || !handle_->process) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // The limit is cut to whole milliseconds and a negative one becomes 0, which checks once without
  // waiting.
  if (WaitForSingleObject(handle_->process, static_cast<DWORD>(std::max<long long>(ms, 0))) !=
      WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  // Asked for only after the wait has succeeded, since for a running process the call would return
  // the STILL_ACTIVE value as if it were an exit code.
  GetExitCodeProcess(handle_->process, &code);
  return static_cast<int>(code);
}

std::optional<int> Child::Poll() { return WaitFor(Duration::zero()); }

void Child::Kill() {
  // Ends this one process with exit code 1, not processes it has started. Termination completes
  // asynchronously, so callers wait afterwards.
  if (handle_ && handle_->process && !Poll()) TerminateProcess(handle_->process, 1);
}

namespace {
// Windows passes one string rather than a list, so the parts are quoted to split back into the
// same arguments. The program path comes first, as the child's own name.
std::wstring commandLine(const SpawnOptions& o) {
  std::wstring command;
  appendQuoted(command, Widen(o.path));
  for (const std::string& a : o.args) {
    command.push_back(L' ');
    appendQuoted(command, Widen(a));
  }
  return command;
}

std::wstring environmentBlock(const SpawnOptions& o) {
  std::wstring env;
  for (const std::string& e : o.environment) {
    env += Widen(e);
    env.push_back(L'\0');
  }
  // The extra terminator ends the block: A=1 and B=2 become A=1, NUL, B=2, NUL, NUL. For an empty
  // list the string's own terminator supplies the second NUL.
  env.push_back(L'\0');
  return env;
}
}  // namespace

base::Result<Child> Spawn(const SpawnOptions& o) {
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring command = commandLine(o);
  std::wstring env = environmentBlock(o);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the show setting below would be ignored.
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = Widen(o.working_dir);
  // No handles are inherited here. The Unicode flag tells the system that the environment block is
  // wide text, and a null directory means the child starts in ours.
  if (!CreateProcessW(Widen(o.path).c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return base::Failf("start {}: {}", o.path, SystemMessage(GetLastError()));
  // The thread handle has no use here; the process handle passes to the Child, which closes it.
  CloseHandle(pi.hThread);
  auto handle = std::make_unique<Child::Handle>();
  handle->process = pi.hProcess;
  handle->pid = static_cast<int>(pi.dwProcessId);
  return Child(std::move(handle));
}

struct PipeEnd::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

PipeEnd::PipeEnd(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::~PipeEnd() = default;

base::Result<> PipeEnd::WriteAll(std::string_view bytes) {
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE)
    return base::Failf("write to updater: pipe is closed");
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 MiB: 3 MiB
    // takes at least three writes.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(handle_->h, bytes.data(), want, &n, nullptr))
      return base::Failf("write to updater: {}", SystemMessage(GetLastError()));
    // A write that succeeds with nothing taken would otherwise repeat forever.
    if (n == 0) return base::Failf("write to updater: short write");
    bytes.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<> PipeEnd::ReadExact(char* out, std::size_t n) {
  if (!handle_ || handle_->h == INVALID_HANDLE_VALUE)
    return base::Failf("read from updater: pipe is closed");
  std::size_t got = 0;
  while (got < n) {
    DWORD r = 0;
    if (!ReadFile(handle_->h, out + got, static_cast<DWORD>(n - got), &r, nullptr)) {
      const DWORD code = GetLastError();
      // This is how a read reports that the write end has been closed everywhere, the counterpart
      // of a zero-byte recv on POSIX. The same two texts result, which ReadFrame depends on.
      if (code == ERROR_BROKEN_PIPE)
        return base::Fail(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
      return base::Failf("read from updater: {}", SystemMessage(code));
    }
    if (r == 0) return base::Fail(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += r;
  }
  return base::Ok();
}

// Anonymous pipes cannot be shut down from another thread; the caller kills the Updater
// first, which breaks the pipe and ends a blocked read or write.
void PipeEnd::Interrupt() {}

void PipeEnd::Close() { handle_.reset(); }

base::Result<PipedChild> SpawnPiped(const SpawnOptions& o) {
  // Both ends of each pipe start out inheritable, because handles passed by list must be. Our own
  // ends lose the flag below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &sa, 0))
    return base::Failf("create updater input pipe: {}", SystemMessage(GetLastError()));
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) {
    const DWORD code = GetLastError();
    CloseHandle(in_read);
    CloseHandle(in_write);
    return base::Failf("create updater output pipe: {}", SystemMessage(code));
  }
  // Owners are set up before the steps that can fail, so an early return closes our ends.
  auto input = std::make_unique<PipeEnd::Handle>();
  input->h = in_write;
  auto output = std::make_unique<PipeEnd::Handle>();
  output->h = out_read;
  // Closes our copies of the child's ends on every return, success included. If our copy of the
  // output's write end stayed open, a read would not see the end of the pipe when the child is
  // gone.
  struct ChildEnds {
    HANDLE a, b;
    ~ChildEnds() {
      CloseHandle(a);
      CloseHandle(b);
    }
  } child_ends{in_read, out_write};
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command = commandLine(o);
  std::wstring env = environmentBlock(o);
  // Only the two pipe ends are inherited, whatever else this process holds.
  HANDLE inherit[2] = {in_read, out_write};
  SIZE_T size = 0;
  // This first call is meant to fail; it reports how much storage the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  // The list keeps a pointer to the handle array, not a copy, so the array has to live until the
  // list is deleted.
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr))
    return base::Failf("start {}: {}", o.path, SystemMessage(GetLastError()));
  STARTUPINFOEXW si{};
  // The size is that of the extended structure, which goes together with the extended flag at
  // creation.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_read;
  si.StartupInfo.hStdOutput = out_write;
  si.StartupInfo.hStdError = INVALID_HANDLE_VALUE;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = Widen(o.working_dir);
  // Inheritance must be on for the handle list to work; the list then narrows it to the two pipe
  // ends.
  const BOOL ok =
      CreateProcessW(Widen(o.path).c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                     env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Read before the list is deleted, which could replace the error.
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!ok) return base::Failf("start {}: {}", o.path, SystemMessage(code));
  CloseHandle(pi.hThread);
  auto handle = std::make_unique<Child::Handle>();
  handle->process = pi.hProcess;
  handle->pid = static_cast<int>(pi.dwProcessId);
  return PipedChild{Child(std::move(handle)), PipeEnd(std::move(input)),
                    PipeEnd(std::move(output))};
}

namespace detail {

base::Result<OpenState> ReadShared(const std::string& path, std::size_t limit, std::string& out) {
  // Sharing everything keeps this reader from getting in the way of a writer or of a deletion. The
  // open still fails if another holder shares nothing.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return OpenState::kMissing;
    // These pass once the other side closes or the deletion completes, so the caller tries again
    // instead of giving up.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
        code == ERROR_LOCK_VIOLATION || code == ERROR_DELETE_PENDING)
      return OpenState::kTransient;
    return base::Failf("open {}: {}", path, SystemMessage(code));
  }
  out.assign(limit, '\0');
  std::size_t got = 0;
  std::optional<base::Error> failure;
  while (got < limit) {
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, static_cast<DWORD>(limit - got), &n, nullptr)) {
      failure = base::Errorf("read {}: {}", path, SystemMessage(GetLastError()));
      break;
    }
    if (n == 0) break;
    got += n;
  }
  // Cuts off the padding, so the size equals the number of bytes read.
  out.resize(got);
  if (!CloseHandle(h))
    failure =
        base::Join(failure, base::Errorf("close {}: {}", path, SystemMessage(GetLastError())));
  if (failure) return base::Fail(*failure);
  return OpenState::kOpened;
}

}  // namespace detail
}  // namespace lumrik::updatebootstrap

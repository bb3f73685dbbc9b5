// Test helpers for children and the environment, with one form per platform: variables
// set for this process and the children it starts alike, a pipe whose write end a child
// gets as its standard output, and the running test program, which a case can start
// again to run what must end its process.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include "base/win32_text.hpp"
#endif

namespace lumrik::base::testsupport {

// Both copies on Windows: the C runtime's (getenv) and the block that children inherit.
inline void SetEnv(std::string_view name, std::string_view value) {
#ifdef _WIN32
  const std::wstring n = base::win32::Widen(name), v = base::win32::Widen(value);
  ::_wputenv_s(n.c_str(), v.c_str());
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
#else
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
#endif
}

inline void UnsetEnv(std::string_view name) {
#ifdef _WIN32
  const std::wstring n = base::win32::Widen(name);
  ::_wputenv_s(n.c_str(), L"");
  ::SetEnvironmentVariableW(n.c_str(), nullptr);
#else
  ::unsetenv(std::string(name).c_str());
#endif
}

// The path of the running program.
inline std::filesystem::path SelfPath() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return std::filesystem::path(buf);
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

#ifdef _WIN32
// Whether the process with this id has ended (or never was) within the limit.
inline bool ProcessEnded(int pid, DWORD limit_ms = 0) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, limit_ms) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}
#endif

// A pipe read here and written by a child: WriteEnd() is what Process::StartWithOutput
// takes (a descriptor, on Windows an inheritable handle as an integer).
class ChildPipe {
 public:
  ChildPipe() {
#ifdef _WIN32
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    ::CreatePipe(&read_, &write_, &sa, 0);
    ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
#endif
  }
  ~ChildPipe() {
    CloseWriteEnd();
#ifdef _WIN32
    if (read_) ::CloseHandle(read_);
#else
    if (read_ >= 0) ::close(read_);
#endif
  }
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;

  int WriteEnd() const {
#ifdef _WIN32
    return static_cast<int>(reinterpret_cast<intptr_t>(write_));
#else
    return write_;
#endif
  }
  // Once the child has it: the reads then end when the child's copy closes.
  void CloseWriteEnd() {
#ifdef _WIN32
    if (write_) ::CloseHandle(std::exchange(write_, nullptr));
#else
    if (write_ >= 0) ::close(std::exchange(write_, -1));
#endif
  }
  // One byte, or false at the end of the stream.
  bool ReadByte(char& byte) {
#ifdef _WIN32
    DWORD n = 0;
    return ::ReadFile(read_, &byte, 1, &n, nullptr) && n == 1;
#else
    return ::read(read_, &byte, 1) == 1;
#endif
  }
  // A line without its line feed, or false when the stream ended first.
  bool ReadLine(std::string& line) {
    line.clear();
    for (char c; ReadByte(c);) {
      if (c == '\n') return true;
      if (c != '\r') line += c;
    }
    return false;
  }

 private:
#ifdef _WIN32
  HANDLE read_ = nullptr, write_ = nullptr;
#else
  int read_ = -1, write_ = -1;
#endif
};

}  // namespace lumrik::base::testsupport

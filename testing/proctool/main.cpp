// A small child program for the process tests, on both platforms:
//   proctool spawn <kill-on-parent-exit 0|1> <program> [args...]
//       starts the program, prints its pid on a line and exits without waiting for it;
//   proctool report <exit code> [args...]
//       prints "out" on standard output and "err" on standard error, then its working
//       directory, then FOO's value and its arguments joined by "|", and exits with the code;
//   proctool wait
//       blocks until it is ended;
//   proctool tree
//       starts "proctool wait" as a plain child of its own (no job or group of its own
//       making), prints its pid on a line and blocks until it is ended.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/process.hpp"
#include "base/utf8path.hpp"

namespace {

[[noreturn]] void BlockForever() {
  for (;;) {
#ifdef _WIN32
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

int Spawn(int argc, char** argv) {
  if (argc < 4) return 2;
  lumrik::base::ProcessOptions o;
  o.kill_on_parent_exit = std::strcmp(argv[2], "1") == 0;
  o.path = argv[3];
  for (int i = 4; i < argc; ++i) o.args.emplace_back(argv[i]);
  auto child = lumrik::base::Process::Start(o);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().what());
    return 1;
  }
  std::printf("%d\n", (*child)->Pid());
  std::fflush(stdout);
  std::_Exit(0);  // leave the child behind: no destructor may kill it
}

int Report(int argc, char** argv) {
  if (argc < 3) return 2;
  std::fputs("out\n", stdout);
  std::fputs("err\n", stderr);
  std::printf("%s\n", lumrik::base::PathToUTF8(std::filesystem::current_path()).c_str());
  const char* foo = std::getenv("FOO");
  std::string line = foo ? foo : "";
  for (int i = 3; i < argc; ++i) line += std::string("|") + argv[i];
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return std::atoi(argv[2]);
}

int Tree(char** argv) {
#ifdef _WIN32
  (void)argv;
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return 1;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::printf("%lu\n", pi.dwProcessId);
#else
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execl(argv[0], argv[0], "wait", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::printf("%d\n", static_cast<int>(pid));
#endif
  std::fflush(stdout);
  BlockForever();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" on both platforms.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn") return Spawn(argc, argv);
  if (mode == "report") return Report(argc, argv);
  if (mode == "wait") BlockForever();
  if (mode == "tree") return Tree(argv);
  std::fprintf(stderr,
               "usage: proctool spawn 0|1 program [args...] | report CODE [args...] | "
               "wait | tree\n");
  return 2;
}

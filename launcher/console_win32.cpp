// Windows: the launcher is a GUI-subsystem program, so it starts without standard streams
// unless its starter passed some. Run from a console, it writes to that console; standard
// output is binary, so "--build-info" ends its line with "\n" as on POSIX.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "launcher/launcher.hpp"

namespace lumrik::launcher {

namespace {

bool hasHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void reopenOnConsole(FILE* stream, int fd, DWORD which) {
  if (!std::freopen("CONOUT$", "w", stream)) return;
  if (_fileno(stream) != fd) _dup2(_fileno(stream), fd);
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void prepareStandardStreams() {
  const bool out = hasHandle(STD_OUTPUT_HANDLE);
  const bool err = hasHandle(STD_ERROR_HANDLE);
  // Streams the starter redirected stay as they are.
  if ((!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) reopenOnConsole(stdout, 1, STD_OUTPUT_HANDLE);
    if (!err) reopenOnConsole(stderr, 2, STD_ERROR_HANDLE);
  }
  _setmode(1, _O_BINARY);
}

}  // namespace lumrik::launcher

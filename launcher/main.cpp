#include "launcher/launcher.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // First of all: the delay-loaded system DLLs then come from the system directory only,
  // never from the program's folder.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
  lumrik::launcher::prepareStandardStreams();
  lumrik::launcher::Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return lumrik::launcher::runMain(args);
}

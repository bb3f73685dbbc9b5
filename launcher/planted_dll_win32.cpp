// Test helper: a DLL that ends, with exit code 77, any process that loads it. Its test plants
// it beside a Launcher.exe under the names of system DLLs.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ExitProcess(77);
  return TRUE;
}

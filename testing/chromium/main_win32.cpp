// Windows form of the Chromium stand-in ("chrome.exe" in bin/): the same record and modes
// as the POSIX one, with Windows' close request. It shows one visible top-level window;
// WM_CLOSE to it is the close request. The ready line goes to the mailslot named by
// LUMRIK_FAKE_CHROME_READY once the window exists. The version that the launcher reads
// is this program's version resource.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

// The first conversion only measures, the second fills the string. The explicit length keeps a
// terminator out of the count; empty input returns early because the API treats a zero length as
// an error.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring getenvW(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? v : L"";
}

// The variable wins over the switch, and the first matching switch wins over later ones. With
// "--user-data-dir=C:\t\profile" the result is "C:\t\.fake-chrome-launches.jsonl".
std::wstring recordPath(int argc, wchar_t** argv) {
  if (auto p = getenvW(L"LUMRIK_FAKE_CHROME_RECORD"); !p.empty()) return p;
  constexpr std::wstring_view kSwitch = L"--user-data-dir=";
  for (int i = 1; i < argc; ++i) {
    std::wstring_view a = argv[i];
    if (a.starts_with(kSwitch)) {
      std::filesystem::path dir(a.substr(kSwitch.size()));
      return (dir.parent_path() / L".fake-chrome-launches.jsonl").wstring();
    }
  }
  return L"";
}

void record(int argc, wchar_t** argv) {
  const std::wstring path = recordPath(argc, argv);
  if (path.empty()) return;
  nlohmann::ordered_json rec;
  rec["pid"] = GetCurrentProcessId();
  rec["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(narrow(argv[i]));
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable current directory is recorded as an
  // empty string.
  rec["cwd"] = narrow(std::filesystem::current_path(ec).wstring());
  rec["env"] = nlohmann::json::object();
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated strings closed by an empty one; the extra 1 steps over
    // each terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view kv = p;
      auto eq = kv.find(L'=', 1);  // "=C:=C:\..." entries keep their leading "="
      // Entries that begin with "=" are left out of the record.
      if (eq == std::wstring_view::npos || kv.front() == L'=') continue;
      rec["env"][narrow(kv.substr(0, eq))] = narrow(kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  const std::string line =
      rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One append per launch, so concurrent starts never mix their lines.
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

// OPEN_EXISTING makes the open fail when nobody has created the mailslot, and the launch then goes
// on without a signal. The single write arrives as one message.
void signalReady() {
  const std::wstring slot = getenvW(L"LUMRIK_FAKE_CHROME_READY");
  if (slot.empty()) return;
  HANDLE h = CreateFileW(slot.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string line = "ready " + std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

// Set in wmain before the window is created, so windowProc sees the final value from its first
// message.
bool g_honourClose = true;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      // DestroyWindow leads to WM_DESTROY, whose quit message ends the loop in wmain with exit
      // code 0. When closing is not honoured, returning 0 still matters: DefWindowProcW would
      // destroy the window.
      if (g_honourClose) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode =
      getenvW(L"LUMRIK_FAKE_CHROME_MODE").empty() ? L"run" : getenvW(L"LUMRIK_FAKE_CHROME_MODE");
  // Recorded before the mode is acted on, so launches that exit at once leave a line too.
  record(argc, argv);
  // The 5 skips "exit:", so "exit:7" returns 7; text that is no number returns 0.
  if (mode.starts_with(L"exit:")) return _wtoi(mode.c_str() + 5);
  if (mode == L"handover") return 0;
  g_honourClose = mode != L"ignore-close";

  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  // Chromium's own class name for its top-level windows, so a search by class finds this one.
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"Chromium stand-in", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr,
                                wc.hInstance, nullptr);
  if (!window) return 3;
  // Shows the window without taking the focus from whatever is active.
  ShowWindow(window, SW_SHOWNOACTIVATE);
  // A close request posted between this signal and the loop is kept in the thread's message queue.
  signalReady();
  MSG msg;
  // GetMessageW gives 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

// Test host: plays the installer's side of the plug-in convention under Wine. It reads a
// script (UTF-8, one command per line, fields separated by tabs), runs many plug-in calls
// in one process and prints what each call left on the stack, from the top down.
//
//   capacity N                  string capacity of the following calls
//   call NAME ARG...            push the arguments (first on top), call, print the stack
//   thread NAME ARG...          the same on a new thread that ends afterwards
//   event NAME / eventstate NAME / release NAME
//   spawn EXE EVENT             start EXE --wait EVENT (kept until release)
//   copyself PATH               copy this program to PATH
//   child SCRIPT                run another host on SCRIPT and wait for it
//   registered                  how often the library asked to stay loaded
//   mutex NAME                  whether a mutex of that name exists
//   guards DIR                  how many guard files DIR holds now
//   attributes PATH             the entry's attributes, in hexadecimal
//   shortname PATH              the entry's short (8.3) spelling, or "none"
//   output PATH                 write what follows to PATH instead of standard output
//   holdmutex NAME              open the mutex and keep the handle
//   takemutex                   take the held mutex without waiting: taken, abandoned or busy
//   setevent NAME / waitevent NAME   set, or wait up to a minute for, a named event
//
// Field escapes: \t \n \r \\ and \uXXXX (one UTF-16 unit).
#include <windows.h>

#include <string>
#include <vector>

#include "native/core/frame.hpp"

using lumrik::native::StackElement;
using lumrik::native::WString;

namespace {

struct ExecFlags {
  int fields[7];
  int plugin_api_version;
  int more[6];
};
using PluginCallback = UINT_PTR (*)(int);
struct ExtraParameters {
  ExecFlags* exec_flags;
  int(__stdcall* execute_code_segment)(int, HWND);
  void(__stdcall* validate_filename)(wchar_t*);
  int(__stdcall* register_plugin_callback)(HMODULE, PluginCallback);
};
using Command = void(__cdecl*)(HWND, int, wchar_t*, StackElement**, ExtraParameters*);

int g_registered = 0;
int __stdcall RegisterCallback(HMODULE, PluginCallback) {
  ++g_registered;
  return 0;
}

ExecFlags g_flags{{}, 0x00010000, {}};
ExtraParameters g_extra{&g_flags, nullptr, nullptr, &RegisterCallback};
wchar_t g_variables[32 * 1024];
StackElement* g_top = nullptr;
int g_capacity = 1024;
HMODULE g_library = nullptr;
std::vector<HANDLE> g_events;
std::vector<std::wstring> g_event_names;
std::vector<HANDLE> g_children;
HANDLE g_held_mutex = nullptr;

HANDLE g_output = nullptr;

void Write(const std::string& text) {
  DWORD written = 0;
  WriteFile(g_output != nullptr ? g_output : GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
            static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Escape(const WString& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool paired =
        high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (c == u'\t') {
      out += "\\t";
    } else if (c == u'\n') {
      out += "\\n";
    } else if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\\') {
      out += "\\\\";
    } else if ((c >= 0xD800 && c <= 0xDFFF && !paired) || c < 0x20) {
      char buffer[8];
      wsprintfA(buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else if (paired) {
      out += lumrik::native::Narrow(text.substr(i, 2));
      ++i;
    } else {
      out += lumrik::native::Narrow(WString(1, c));
    }
  }
  return out;
}

WString Unescape(const std::string& field) {
  WString raw = lumrik::native::Utf8ToWide(field).value_or(WString());
  WString out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != u'\\' || i + 1 >= raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char16_t n = raw[++i];
    if (n == u't') {
      out.push_back(u'\t');
    } else if (n == u'n') {
      out.push_back(u'\n');
    } else if (n == u'r') {
      out.push_back(u'\r');
    } else if (n == u'u' && i + 4 < raw.size()) {
      out.push_back(static_cast<char16_t>(
          std::stoul(lumrik::native::Narrow(raw.substr(i + 1, 4)), nullptr, 16)));
      i += 4;
    } else {
      out.push_back(n);
    }
  }
  return out;
}

// The installer's own elements: as long as their text, so that a longer text than the
// capacity reaches the library unchanged.
void PushRaw(const WString& text) {
  const std::size_t chars =
      text.size() + 1 > static_cast<std::size_t>(g_capacity) ? text.size() + 1 : g_capacity;
  auto* element = static_cast<StackElement*>(GlobalAlloc(GPTR, sizeof(StackElement) + 2 * chars));
  CopyMemory(element->text, text.data(), text.size() * 2);
  element->next = g_top;
  g_top = element;
}

std::vector<WString> Drain() {
  std::vector<WString> out;
  while (g_top != nullptr) {
    StackElement* element = g_top;
    const char16_t* text = element->text;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    out.emplace_back(text, n);
    g_top = element->next;
    GlobalFree(element);
  }
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = line.find('\t', start);
    fields.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

struct PendingCall {
  Command command;
};

DWORD WINAPI CallOnThread(void* parameter) {
  auto* pending = static_cast<PendingCall*>(parameter);
  pending->command(nullptr, g_capacity, g_variables, &g_top, &g_extra);
  return 0;
}

void RunCall(const std::vector<std::string>& fields, bool on_thread) {
  const std::string& name = fields[1];
  auto command = reinterpret_cast<Command>(GetProcAddress(g_library, name.c_str()));
  if (command == nullptr) {
    Write(name + "\t<no such export>\n");
    return;
  }
  for (std::size_t i = fields.size(); i > 2; --i) PushRaw(Unescape(fields[i - 1]));
  if (on_thread) {
    PendingCall pending{command};
    // A worker's modest stack, so that deep recursion shows.
    HANDLE thread = CreateThread(nullptr, 256 * 1024, &CallOnThread, &pending,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  } else {
    command(nullptr, g_capacity, g_variables, &g_top, &g_extra);
  }
  std::string line = name;
  for (const WString& text : Drain()) {
    line += '\t';
    line += Escape(text);
  }
  line += '\n';
  Write(line);
}

std::wstring Wide(const std::string& field) {
  const WString w = Unescape(field);
  return std::wstring(w.begin(), w.end());
}

int RunChild(const std::wstring& script, const std::wstring& dll) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + script + L"\" \"" + dll + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info))
    return -1;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

std::string ReadAll(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--wait") {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (event == nullptr) return 2;
    WaitForSingleObject(event, INFINITE);
    return 0;
  }
  if (argc != 3) return 2;
  const std::wstring dll = argv[2];
  g_library = LoadLibraryW(dll.c_str());
  if (g_library == nullptr) {
    Write("load failed\n");
    return 3;
  }
  const std::string script = ReadAll(argv[1]);
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line);
    const std::string& op = fields[0];
    const std::string arg = fields.size() > 1 ? fields[1] : std::string();
    if (op == "capacity") {
      g_capacity = std::stoi(arg);
    } else if ((op == "call" || op == "thread") && fields.size() > 1) {
      RunCall(fields, op == "thread");
    } else if (op == "event") {
      g_events.push_back(CreateEventW(nullptr, TRUE, FALSE, Wide(arg).c_str()));
      g_event_names.push_back(Wide(arg));
    } else if (op == "eventstate") {
      for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_event_names[i] == Wide(arg)) {
          Write(std::string("eventstate\t") +
                (WaitForSingleObject(g_events[i], 0) == WAIT_OBJECT_0 ? "set" : "unset") + "\n");
        }
      }
    } else if (op == "spawn" && fields.size() > 2) {
      std::wstring exe = Wide(arg);
      std::wstring command = L"\"" + exe + L"\" --wait " + Wide(fields[2]);
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info{};
      if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
        CloseHandle(info.hThread);
        g_children.push_back(info.hProcess);
        Write("spawn\tok\n");
      } else {
        Write("spawn\tfailed " + std::to_string(GetLastError()) + "\n");
      }
    } else if (op == "release") {
      for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_event_names[i] == Wide(arg)) SetEvent(g_events[i]);
      }
      for (HANDLE child : g_children) {
        WaitForSingleObject(child, INFINITE);
        CloseHandle(child);
      }
      g_children.clear();
    } else if (op == "copyself") {
      wchar_t self[MAX_PATH];
      GetModuleFileNameW(nullptr, self, MAX_PATH);
      Write(std::string("copyself\t") +
            (CopyFileW(self, Wide(arg).c_str(), FALSE) ? "ok" : "failed") + "\n");
    } else if (op == "child") {
      Write("child\t" + std::to_string(RunChild(Wide(arg), dll)) + "\n");
    } else if (op == "mutex") {
      HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(arg).c_str());
      Write(std::string("mutex\t") + (mutex != nullptr ? "open" : "missing") + "\n");
      if (mutex != nullptr) CloseHandle(mutex);
    } else if (op == "guards") {
      WIN32_FIND_DATAW data{};
      int n = 0;
      HANDLE find = FindFirstFileW((Wide(arg) + L"\\.lumrik-directory-guard-*").c_str(), &data);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          ++n;
        } while (FindNextFileW(find, &data));
        FindClose(find);
      }
      Write("guards\t" + std::to_string(n) + "\n");
    } else if (op == "attributes") {
      char buffer[16];
      wsprintfA(buffer, "%lx", GetFileAttributesW(Wide(arg).c_str()));
      Write(std::string("attributes\t") + buffer + "\n");
    } else if (op == "shortname") {
      wchar_t buffer[MAX_PATH];
      const DWORD n = GetShortPathNameW(Wide(arg).c_str(), buffer, MAX_PATH);
      const std::wstring shortname(buffer, n > 0 && n < MAX_PATH ? n : 0);
      Write("shortname\t" +
            (shortname.empty()
                 ? std::string("none")
                 : lumrik::native::Narrow(WString(shortname.begin(), shortname.end()))) +
            "\n");
    } else if (op == "output") {
      g_output = CreateFileW(Wide(arg).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    } else if (op == "holdmutex") {
      g_held_mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, Wide(arg).c_str());
      Write(std::string("holdmutex\t") + (g_held_mutex != nullptr ? "open" : "missing") + "\n");
    } else if (op == "takemutex") {
      const DWORD wait =
          g_held_mutex != nullptr ? WaitForSingleObject(g_held_mutex, 0) : WAIT_FAILED;
      if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(g_held_mutex);
      Write(std::string("takemutex\t") +
            (wait == WAIT_OBJECT_0    ? "taken"
             : wait == WAIT_ABANDONED ? "abandoned"
                                      : "busy") +
            "\n");
    } else if (op == "setevent" || op == "waitevent") {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Wide(arg).c_str());
      if (op == "setevent") {
        SetEvent(event);
        Write("setevent\tok\n");
      } else {
        Write(std::string("waitevent\t") +
              (WaitForSingleObject(event, 60000) == WAIT_OBJECT_0 ? "set" : "timeout") + "\n");
      }
      CloseHandle(event);
    } else if (op == "registered") {
      Write("registered\t" + std::to_string(g_registered) + "\n");
    } else {
      Write("unknown\t" + op + "\n");
    }
  }
  return 0;
}

// The Windows side of LumrikNative: the library state, the command entry frame and the
// helpers the command files share.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "native/core/frame.hpp"
#include "native/core/json_trees.hpp"

namespace lumrik::native {

// The installer's extra parameters, as far as the library uses them (staying loaded).
struct ExecFlags {
  int autoclose, all_user_var, exec_error, abort, exec_reboot, reboot_called, cur_insttype;
  int plugin_api_version;
  int silent, instdir_error, rtl, errlvl, alter_reg_view, status_update;
};
using PluginCallback = UINT_PTR (*)(int message);
struct ExtraParameters {
  ExecFlags* exec_flags;
  int(__stdcall* execute_code_segment)(int, HWND);
  void(__stdcall* validate_filename)(wchar_t*);
  int(__stdcall* register_plugin_callback)(HMODULE, PluginCallback);
};

inline const wchar_t* W(const WString& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline WString FromW(const wchar_t* s) { return WString(reinterpret_cast<const char16_t*>(s)); }
inline WString FromW(const wchar_t* s, std::size_t n) {
  return WString(reinterpret_cast<const char16_t*>(s), n);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Handle() { Reset(); }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (Valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A Windows mutex belongs to the thread that took it, and the installer runs its callbacks
// and its sections on different threads. The library therefore takes and releases the
// maintenance mutex on a thread of its own that lives from Lock to Close.
struct LockThread {
  WString name;
  SECURITY_ATTRIBUTES attributes{};
  Handle ready;
  Handle release;
  Handle thread;
  bool taken = false;
};

struct NativeState {
  JsonTrees trees;
  std::vector<WString> mutable_roots;
  std::vector<HANDLE> pins;
  std::unique_ptr<LockThread> lock;
};
NativeState& State();
HMODULE Module();
StackAllocator GlobalAllocator();

inline constexpr std::size_t kMaxMutableRoots = 32;
inline constexpr std::size_t kMaxPins = 4096;

inline bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// SHA-256 through the system's cryptography provider (files.cpp).
std::optional<std::string> Sha256Hex(std::string_view bytes);

// Case folding as Windows compares file names.
char16_t FoldWindows(char16_t c);

// Paths, pins and protected directories (paths.cpp).
bool CheckLocalPath(Call& call, WView path, bool missing_allowed);
HANDLE PinDirectoryHandle(Call& call, const WString& path);
bool PushPin(Call& call, HANDLE handle);
void ReleasePinsTo(std::size_t depth);
// Takes the pin stack back to the depth it had when the scope began.
class PinScope {
 public:
  PinScope();
  PinScope(const PinScope&) = delete;
  PinScope& operator=(const PinScope&) = delete;
  ~PinScope() { ReleasePinsTo(depth_); }

 private:
  std::size_t depth_;
};
// The pin chain: every existing directory level of a plain path pinned, writable at the
// levels named (the path itself by default) and under a mutable root, read-only elsewhere.
bool PinPathAncestors(Call& call, const WString& path);
bool PinPathAncestors(Call& call, const WString& path, const std::vector<WString>& writable);
// For the commands that take any path the system takes: the full path, with every directory
// on the way to its last component checked for reparse points and pinned read-only on the
// stack (the caller releases them); the last component is the command's to judge. A path
// the system cannot make full is given back as it is, for the command's open to refuse.
std::optional<WString> PinFileDirectories(Call& call, const WString& path);
// The path as the system makes it full: relative to the current directory, "/" turned
// into "\\", "." and ".." resolved, trailing dots and blanks dropped.
std::optional<WString> FullPathOf(const WString& path);
// The path the handle's entry has on its volume, without the "\\?\" prefix ("\\?\UNC\"
// becomes "\\"); nullopt when the system cannot tell.
std::optional<WString> FinalPathOf(HANDLE handle);
std::optional<WString> ResolveCanonicalPath(Call& call, const WString& path);
std::optional<WString> NewGuidText();
void ReleaseAllPins();

// The maintenance lock (machine.cpp).
void ReleaseMaintenanceLock();

// Runs one command: the entry frame, keeping the library loaded, and a last guard so that
// nothing escapes into the installer.
template <typename Body>
void RunCommand(int capacity, StackElement** top, ExtraParameters* extra, Body&& body);

void KeepLoaded(ExtraParameters* extra);

template <typename Body>
void RunCommand(int capacity, StackElement** top, ExtraParameters* extra, Body&& body) {
  KeepLoaded(extra);
  Call call(capacity, top, GlobalAllocator());
  try {
    body(call);
  } catch (...) {
    call.Fail(u"Out of memory");
  }
  call.Finish();
}

}  // namespace lumrik::native

#define LUMRIK_COMMAND(name)                                                                       \
  extern "C" void __cdecl name(HWND, int capacity, wchar_t*, ::lumrik::native::StackElement** top, \
                               ::lumrik::native::ExtraParameters* extra)

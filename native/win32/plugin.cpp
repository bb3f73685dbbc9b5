// Library state, the entry frame, Close and the JSON tree commands.
#include "native/win32/plugin.hpp"

#include <cJSON.h>

namespace lumrik::native {

namespace {

// Stays null until DllMain stores the instance on process attach. KeepLoaded passes it to the
// installer along with the callback.
HMODULE g_module = nullptr;

// GPTR asks for fixed, zeroed memory, so the returned handle is itself the pointer. GlobalRelease
// is its counterpart in the pair that GlobalAllocator hands out.
void* GlobalZeroed(std::size_t bytes) { return GlobalAlloc(GPTR, bytes); }
void GlobalRelease(void* block) { GlobalFree(block); }

// Registered for the sake of being registered: it ignores the message and returns 0.
UINT_PTR __cdecl OnInstallerMessage(int) { return 0; }

}  // namespace

NativeState& State() {
  // Never destroyed: trees, pins and the lock live until the process ends.
  static NativeState* state = new NativeState();
  return *state;
}

HMODULE Module() { return g_module; }

StackAllocator GlobalAllocator() { return StackAllocator{&GlobalZeroed, &GlobalRelease}; }

// The installer unloads a plug-in after each call unless it registers a callback; the
// trees, pins and the lock must outlive the call that made them.
void KeepLoaded(ExtraParameters* extra) {
  if (extra == nullptr || extra->exec_flags == nullptr ||
      extra->register_plugin_callback == nullptr)
    return;
  if (extra->exec_flags->plugin_api_version < 0x00010000) return;
  extra->register_plugin_callback(g_module, &OnInstallerMessage);
}

// Folds one UTF-16 unit at a time. ASCII never reaches the system call; the length of 1 keeps
// CharLowerBuffW off the terminating zero.
char16_t FoldWindows(char16_t c) {
  if (c < 0x80) return FoldAscii(c);
  wchar_t buffer[2] = {static_cast<wchar_t>(c), 0};
  CharLowerBuffW(buffer, 1);
  return static_cast<char16_t>(buffer[0]);
}

}  // namespace lumrik::native

using namespace lumrik::native;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

LUMRIK_COMMAND(Close) {
  RunCommand(capacity, top, extra, [](Call&) {
    // Close gives up the lock, the pins and the mutable roots, but leaves the JSON trees alone.
    ReleaseMaintenanceLock();
    ReleaseAllPins();
    State().mutable_roots.clear();
  });
}

LUMRIK_COMMAND(JsonSet) {
  RunCommand(capacity, top, extra, [](Call& call) {
    // Declarators in one declaration are initialised left to right, so the pops run in the order
    // written. As arguments of a single call their order would be unspecified.
    const WString tree = call.Pop(), pointer = call.Pop(), text = call.Pop();
    State().trees.Set(call, tree, pointer, text);
  });
}

LUMRIK_COMMAND(JsonLoad) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString tree = call.Pop(), path = call.Pop();
    JsonTreeSlot* slot = State().trees.Find(call, tree, true);
    if (slot == nullptr) return;
    // Declared before the pins are taken, so every return below releases them. The file handle is
    // declared later and therefore closes first.
    const PinScope pins;
    const auto full = PinFileDirectories(call, path);
    if (!full) return;
    // The flag opens a link itself instead of its target, which is what lets the attribute test
    // below see it. Sharing only reads keeps writers out while the size is taken and the bytes are
    // read.
    Handle file(CreateFileW(W(*full), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.Valid() && GetFileInformationByHandle(file.Get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      call.Fail(u"Reparse points are not allowed");
      return;
    }
    LARGE_INTEGER size{};
    // An invalid handle from the open above is reported here. The size is bounded before it sets
    // the buffer length and is narrowed to DWORD; an empty file is refused too.
    if (!file.Valid() || !GetFileSizeEx(file.Get(), &size) || size.QuadPart < 1 ||
        size.QuadPart > static_cast<LONGLONG>(kMaxJsonLoadBytes)) {
      call.Fail(u"JSON file missing or exceeds 8 MiB");
      return;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
        read != bytes.size()) {
      call.Fail(u"Read JSON failed");
      return;
    }
    State().trees.LoadContent(call, slot, bytes);
  });
}

LUMRIK_COMMAND(JsonGet) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString tree = call.Pop(), pointer = call.Pop();
    State().trees.Get(call, tree, pointer);
  });
}

LUMRIK_COMMAND(JsonCount) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString tree = call.Pop(), pointer = call.Pop();
    State().trees.Count(call, tree, pointer);
  });
}

LUMRIK_COMMAND(JsonCopy) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString dest = call.Pop(), dest_pointer = call.Pop(), source = call.Pop(),
                  source_pointer = call.Pop();
    State().trees.Copy(call, dest, dest_pointer, source, source_pointer);
  });
}

LUMRIK_COMMAND(JsonQuote) {
  RunCommand(capacity, top, extra, [](Call& call) { JsonTrees::Quote(call, call.Pop()); });
}

LUMRIK_COMMAND(JsonSave) {
  RunCommand(capacity, top, extra, [](Call& call) {
    const WString tree = call.Pop(), path = call.Pop();
    // The text is made before the path is touched, so a tree that gives no text leaves no file
    // behind.
    const auto text = State().trees.SaveText(call, tree);
    if (!text) return;
    const PinScope pins;
    const auto full = PinFileDirectories(call, path);
    if (!full) return;
    // CREATE_NEW fails when the name exists, so a save never overwrites a file.
    Handle file(CreateFileW(W(*full), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
      call.FailWindows(u"Write JSON failed", GetLastError());
      return;
    }
    DWORD written = 0;
    if (!WriteFile(file.Get(), text->data(), static_cast<DWORD>(text->size()), &written, nullptr) ||
        written != text->size()) {
      call.FailWindows(u"Write JSON failed", GetLastError());
      return;
    }
    // The command succeeds only once Windows has accepted the flush of the written data.
    if (!FlushFileBuffers(file.Get())) call.FailWindows(u"Write JSON failed", GetLastError());
  });
}

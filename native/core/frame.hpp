// The installer's calling convention: a linked stack of fixed-capacity UTF-16 strings,
// popped for arguments and pushed for results, with the command's error text pushed last.
#pragma once

#include <cstddef>

#include "native/core/native_text.hpp"

namespace lumrik::native {

// One element as the installer lays it out: the next element, then the text.
struct StackElement {
  StackElement* next;
  char16_t text[1];
};

// The installer allocates and frees elements with the system's global allocator; the
// portable build and the tests use calloc and free.
struct StackAllocator {
  void* (*allocate_zeroed)(std::size_t bytes);
  void (*release)(void* block);
};
StackAllocator PortableAllocator();

// Pops every element and gives their texts from the top down; test helper and host helper.
std::vector<WString> DrainStack(StackElement** top, const StackAllocator& allocator);
void PushText(StackElement** top, int capacity, WView text, const StackAllocator& allocator);

inline constexpr std::size_t kErrorSlotCharacters = 512;

// One command's view of the stack and its error slot (emptied at the start of every command).
class Call {
 public:
  Call(int capacity, StackElement** top, const StackAllocator& allocator);

  // Missing arguments read as empty texts; a text is at most capacity - 1 characters.
  WString Pop();
  // Cut to capacity - 1 characters.
  void Push(WView text);

  // The first error of a command wins; the slot holds at most 511 characters.
  void Fail(WView message);
  void FailWindows(WView message, std::uint32_t code);
  bool Failed() const { return !error_.empty(); }
  const WString& Error() const { return error_; }

  // Pushes the error text (empty on success).
  void Finish();

  int Capacity() const { return capacity_; }
  // The longest text that one installer string holds.
  std::size_t MaxText() const {
    return capacity_ > 1 ? static_cast<std::size_t>(capacity_ - 1) : 0;
  }

  // Conversions that record "Invalid Unicode" / "Invalid UTF-8" on failure.
  std::optional<std::string> ToUtf8(WView text);
  std::optional<WString> ToWide(std::string_view text);

 private:
  int capacity_;
  StackElement** top_;
  StackAllocator allocator_;
  WString error_;
};

}  // namespace lumrik::native

/*
 * Moves texts between C++ strings and the installer's linked stack. A Call pops a command's
 * arguments and pushes its results through the same top pointer, so what is pushed last is popped
 * first, and Finish must come after the results to leave the error text on top. Pop and Push both
 * keep to the capacity, and popped elements go back to the allocator the Call was given.
 */
#include "native/core/frame.hpp"

#include <cstdlib>
#include <cstring>

namespace lumrik::native {

namespace {

void* CallocZeroed(std::size_t bytes) { return std::calloc(1, bytes); }

std::size_t TextLength(const char16_t* text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace

StackAllocator PortableAllocator() { return StackAllocator{&CallocZeroed, &std::free}; }

void PushText(StackElement** top, int capacity, WView text, const StackAllocator& allocator) {
  if (top == nullptr) return;
  // With a capacity of 1024, up to 1023 units are copied and one is left for the terminator. A
  // capacity of 1 or less still gives an element, with an empty text.
  const std::size_t chars = capacity > 1 ? static_cast<std::size_t>(capacity) : 1;
  auto* element =
      static_cast<StackElement*>(allocator.allocate_zeroed(sizeof(StackElement) + 2 * chars));
  if (element == nullptr) return;
  const std::size_t n = CutLength(text, chars - 1);
  std::memcpy(element->text, text.data(), n * sizeof(char16_t));
  element->text[n] = 0;
  element->next = *top;
  *top = element;
}

std::vector<WString> DrainStack(StackElement** top, const StackAllocator& allocator) {
  std::vector<WString> out;
  while (top != nullptr && *top != nullptr) {
    StackElement* element = *top;
    // The host's own elements have no known capacity; their texts are terminated.
    out.emplace_back(element->text, TextLength(element->text, static_cast<std::size_t>(-1) / 4));
    *top = element->next;
    allocator.release(element);
  }
  return out;
}

Call::Call(int capacity, StackElement** top, const StackAllocator& allocator)
    : capacity_(capacity), top_(top), allocator_(allocator) {}

WString Call::Pop() {
  if (top_ == nullptr || *top_ == nullptr) return {};
  StackElement* element = *top_;
  // The element holds at least capacity units, so the one after the cut can be read.
  const std::size_t max = MaxText();
  std::size_t n = TextLength(element->text, max);
  // At exactly max units the text may go on, so CutLength is also given the unit after the limit.
  if (n == max) n = CutLength(WView(element->text, n + 1), max);
  WString text(element->text, n);
  *top_ = element->next;
  allocator_.release(element);
  return text;
}

void Call::Push(WView text) { PushText(top_, capacity_, text, allocator_); }

void Call::Fail(WView message) {
  if (!error_.empty()) return;
  error_.assign(message.substr(0, CutLength(message, kErrorSlotCharacters - 1)));
  // A message that is itself empty must still count as a failure.
  if (error_.empty()) error_ = u"Error";
}

void Call::FailWindows(WView message, std::uint32_t code) { Fail(WindowsErrorText(message, code)); }

void Call::Finish() { Push(error_); }

// A failed conversion gives nullopt, and its message is kept unless an earlier error stands.
std::optional<std::string> Call::ToUtf8(WView text) {
  auto out = WideToUtf8(text);
  if (!out) Fail(kInvalidUnicode);
  return out;
}

std::optional<WString> Call::ToWide(std::string_view text) {
  auto out = Utf8ToWide(text);
  if (!out) Fail(kInvalidUtf8);
  return out;
}

}  // namespace lumrik::native

// What every harness shares: a property check that stops the run with the reason, and
// the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace lumrik::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a fault like a crash: libFuzzer keeps the input that caused it.
[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* what,
                                        std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n  %s\n", file, line, what,
               base::text::Quote(detail.substr(0, 4096)).c_str());
  std::abort();
}

}  // namespace lumrik::fuzz

#define FUZZ_CHECK(cond, detail)                                                      \
  do {                                                                                \
    if (!(cond)) ::lumrik::fuzz::PropertyFailed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

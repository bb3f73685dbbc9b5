// The cryptographic random source and the one form of random identifiers and names the
// program makes: 16 bytes as 32 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"

namespace lumrik::base {

extern const Error ErrRandomSourceFailed;  // "random source failed"

// Fills out[0, n) and says whether it could; tests pass a failing one.
using RandomSource = bool (*)(unsigned char* out, std::size_t n);

// OpenSSL's generator, seeded by the operating system.
bool CryptoRandom(unsigned char* out, std::size_t n);

// 32 lower-case hexadecimal digits from 16 bytes of source; ErrRandomSourceFailed when the
// source fails (callers wrap it with what they were making).
Result<std::string> RandomHexID(RandomSource source = CryptoRandom);

}  // namespace lumrik::base

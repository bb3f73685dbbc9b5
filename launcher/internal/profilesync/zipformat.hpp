// The fixed values of the ZIP format that the package's writer, reader and archive rules
// share: record signatures and sizes, header fields and the Unix file types of the
// external attributes, as the format fixes them whatever the platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumrik::profilesync::zipformat {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kEndSize = 22;

inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;
inline constexpr std::uint16_t kVersionDefault = 20;  // Deflate
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint16_t kSystemUnix = 3;  // the high byte of "version made by"
inline constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
inline constexpr std::uint16_t kFlagUTF8Name = 1 << 11;
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

inline constexpr std::uint32_t kUnixTypeMask = 0170000;
inline constexpr std::uint32_t kUnixRegular = 0100000;
inline constexpr std::uint32_t kUnixDirectory = 0040000;
inline constexpr std::uint32_t kUnixLink = 0120000;

}  // namespace lumrik::profilesync::zipformat

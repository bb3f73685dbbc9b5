// The fixed values of the ZIP format that the package's writer, reader and archive rules
// share: record signatures and sizes, header fields and the Unix file types of the
// external attributes, as the format fixes them whatever the platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumrik::profilesync::zipformat {

inline constexpr std::uint32_t localHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t zip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t endSignature = 0x06054b50;

inline constexpr std::size_t localHeaderSize = 30;
inline constexpr std::size_t centralHeaderSize = 46;
inline constexpr std::size_t zip64EndSize = 56;
inline constexpr std::size_t zip64LocatorSize = 20;
inline constexpr std::size_t endSize = 22;

inline constexpr std::uint16_t zip64ExtraTag = 0x0001;
inline constexpr std::uint16_t versionDefault = 20;  // Deflate
inline constexpr std::uint16_t versionZip64 = 45;
inline constexpr std::uint16_t systemUnix = 3;  // the high byte of "version made by"
inline constexpr std::uint16_t flagDataDescriptor = 1 << 3;
inline constexpr std::uint16_t flagUTF8Name = 1 << 11;
inline constexpr std::uint16_t methodStore = 0;
inline constexpr std::uint16_t methodDeflate = 8;

inline constexpr std::uint32_t unixTypeMask = 0170000;
inline constexpr std::uint32_t unixRegular = 0100000;
inline constexpr std::uint32_t unixDirectory = 0040000;
inline constexpr std::uint32_t unixLink = 0120000;

}  // namespace lumrik::profilesync::zipformat

// Offsets and values of the 64-bit little-endian ELF layout that the image and version checks
// read, and a reader of its little-endian fields. Internal to the catalog; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zel::catalog::elf {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr std::size_t kClassOffset = 4;
inline constexpr std::uint8_t kClass64 = 2;
inline constexpr std::size_t kDataOffset = 5;
inline constexpr std::uint8_t kLittleEndian = 1;
inline constexpr std::size_t kTypeOffset = 16;
inline constexpr std::uint16_t kTypeExecutable = 2;
inline constexpr std::uint16_t kTypeShared = 3;
inline constexpr std::size_t kMachineOffset = 18;
inline constexpr std::uint16_t kMachineX86_64 = 62;
inline constexpr std::size_t kProgramHeadersOffset = 32;
inline constexpr std::size_t kSectionHeadersOffset = 40;
inline constexpr std::size_t kProgramHeaderSizeOffset = 54;
inline constexpr std::size_t kProgramHeaderCountOffset = 56;
inline constexpr std::size_t kSectionHeaderSizeOffset = 58;
inline constexpr std::size_t kSectionHeaderCountOffset = 60;
inline constexpr std::size_t kSectionNamesIndexOffset = 62;
inline constexpr std::uint16_t kProgramHeaderSize = 56;
inline constexpr std::uint16_t kSectionHeaderSize = 64;
inline constexpr std::uint32_t kProgramInterpreter = 3;
inline constexpr std::uint32_t kSectionNoBits = 8;
// A header count with this value means the real count is kept elsewhere (extended numbering).
inline constexpr std::uint16_t kExtendedCount = 0xFFFF;

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[offset + i]);
  return value;
}

// The fixed part of an ELF header that both checks need: 64-bit, little-endian, x86-64.
inline bool is_x86_64_header(std::span<const std::uint8_t> header) {
  return header.size() >= kHeaderSize && std::memcmp(header.data(), kMagic, sizeof(kMagic)) == 0 &&
         header[kClassOffset] == kClass64 && header[kDataOffset] == kLittleEndian &&
         read_le<std::uint16_t>(header, kMachineOffset) == kMachineX86_64;
}

}  // namespace zel::catalog::elf

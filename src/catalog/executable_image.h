// The form of the overlay's executable on this host: a 64-bit little-endian x86-64 ELF program
// (a fixed-address executable, or a position-independent one that names an interpreter), not a
// shared library, of at most 128 MiB. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/file_system.h"

namespace zel::catalog {

inline constexpr std::uint64_t kMaxExecutableBytes = 134'217'728;

// Whether the bytes are such a program image.
bool is_executable_image(std::span<const std::uint8_t> bytes);

// The whole file, read from its start, when it holds exactly expected_length bytes (1 to
// 134,217,728) forming such a program image; none otherwise.
std::optional<std::vector<std::uint8_t>> read_executable_image(os::FileSystem& fs, int fd,
                                                               std::uint64_t expected_length);

}  // namespace zel::catalog

#include "catalog/executable_image.h"

#include <unistd.h>

#include "catalog/elf_layout.h"
#include "os/file_access.h"

namespace zel::catalog {

namespace {

// A position-independent program names the interpreter that loads it; a shared library does
// not.
bool names_an_interpreter(std::span<const std::uint8_t> bytes) {
  const auto offset = elf::read_le<std::uint64_t>(bytes, elf::kProgramHeadersOffset);
  const auto entry_size = elf::read_le<std::uint16_t>(bytes, elf::kProgramHeaderSizeOffset);
  const auto count = elf::read_le<std::uint16_t>(bytes, elf::kProgramHeaderCountOffset);
  if (entry_size != elf::kProgramHeaderSize || count == elf::kExtendedCount) return false;
  if (offset > bytes.size() || (bytes.size() - offset) / entry_size < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (elf::read_le<std::uint32_t>(bytes, offset + i * entry_size) == elf::kProgramInterpreter) return true;
  }
  return false;
}

}  // namespace

bool is_executable_image(std::span<const std::uint8_t> bytes) {
  if (!elf::is_x86_64_header(bytes)) return false;
  switch (elf::read_le<std::uint16_t>(bytes, elf::kTypeOffset)) {
    case elf::kTypeExecutable:
      return true;
    case elf::kTypeShared:
      return names_an_interpreter(bytes);
    default:
      return false;
  }
}

std::optional<std::vector<std::uint8_t>> read_executable_image(os::FileSystem& fs, int fd,
                                                               std::uint64_t expected_length) {
  if (expected_length == 0 || expected_length > kMaxExecutableBytes) return std::nullopt;
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected_length) + 1);
  auto n = os::read_full(fs, fd, bytes);
  if (!n || *n != expected_length) return std::nullopt;
  bytes.resize(*n);
  if (!is_executable_image(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace zel::catalog

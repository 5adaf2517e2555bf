#include "catalog/executable_image.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "catalog/elf_layout.h"
#include "os/file_access.h"

namespace zel::catalog {

namespace {

// Large enough that the per-read cost vanishes next to hashing, small enough to stay in cache.
constexpr std::size_t kBlockSize = 1 << 20;

struct ProgramTable {
  std::uint64_t offset = 0;
  std::size_t bytes = 0;
};

// Where the program header table lies, when it has the one layout this check reads and lies
// within an image of size bytes.
std::optional<ProgramTable> program_table(std::span<const std::uint8_t> header, std::uint64_t size) {
  const auto offset = elf::read_le<std::uint64_t>(header, elf::kProgramHeadersOffset);
  const auto entry_size = elf::read_le<std::uint16_t>(header, elf::kProgramHeaderSizeOffset);
  const auto count = elf::read_le<std::uint16_t>(header, elf::kProgramHeaderCountOffset);
  if (entry_size != elf::kProgramHeaderSize || count == elf::kExtendedCount) return std::nullopt;
  if (offset > size || (size - offset) / entry_size < count) return std::nullopt;
  return ProgramTable{offset, std::size_t{count} * entry_size};
}

// A position-independent program names the interpreter that loads it; a shared library does
// not.
bool names_an_interpreter(std::span<const std::uint8_t> table) {
  for (std::size_t at = 0; at + elf::kProgramHeaderSize <= table.size(); at += elf::kProgramHeaderSize) {
    if (elf::read_le<std::uint32_t>(table, at) == elf::kProgramInterpreter) return true;
  }
  return false;
}

// The image's form from its header, with its program header table when the type needs it.
template <class TableNamesInterpreter>
bool image_form(std::span<const std::uint8_t> header, std::uint64_t size, TableNamesInterpreter&& table_names) {
  if (!elf::is_x86_64_header(header)) return false;
  switch (elf::read_le<std::uint16_t>(header, elf::kTypeOffset)) {
    case elf::kTypeExecutable:
      return true;
    case elf::kTypeShared: {
      const auto table = program_table(header, size);
      return table && table_names(*table);
    }
    default:
      return false;
  }
}

// Exactly buffer.size() bytes at offset.
bool pread_exactly(os::FileSystem& fs, int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = fs.pread(fd, buffer.subspan(filled), offset + filled);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return false;
    }
    if (*n == 0) return false;
    filled += *n;
  }
  return true;
}

}  // namespace

bool is_executable_image(std::span<const std::uint8_t> bytes) {
  return image_form(bytes, bytes.size(), [&](const ProgramTable& table) {
    return names_an_interpreter(bytes.subspan(static_cast<std::size_t>(table.offset), table.bytes));
  });
}

bool is_executable_image_file(os::FileSystem& fs, int fd, std::uint64_t size) {
  if (size < elf::kHeaderSize || size > kMaxExecutableBytes) return false;
  std::array<std::uint8_t, elf::kHeaderSize> header{};
  if (!pread_exactly(fs, fd, header, 0)) return false;
  return image_form(header, size, [&](const ProgramTable& table) {
    // At most 65,534 entries of 56 bytes; filled by the read before it is looked at.
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(table.bytes);
    const std::span<std::uint8_t> buffer(bytes.get(), table.bytes);
    return pread_exactly(fs, fd, buffer, table.offset) && names_an_interpreter(buffer);
  });
}

std::optional<ImageDigests> ImageHasher::finish() {
  auto blake2b = blake2b_.finish();
  if (!blake2b) return std::nullopt;
  return ImageDigests{sha256_.finish(), *blake2b};
}

std::optional<ImageDigests> read_image_digests(os::FileSystem& fs, int fd, std::uint64_t expected_length) {
  if (expected_length == 0 || expected_length > kMaxExecutableBytes) return std::nullopt;
  if (!os::rewind(fd)) return std::nullopt;
  // Filled by each read before it is looked at: never cleared first.
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  ImageHasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    auto n = os::read_full(fs, fd, std::span(block.get(), kBlockSize));
    if (!n) return std::nullopt;
    // A byte past the expected length is enough to refuse; nothing more is read.
    if (*n > expected_length - total) return std::nullopt;
    hasher.update(std::span(block.get(), *n));
    total += *n;
    if (*n < kBlockSize) break;
  }
  if (total != expected_length) return std::nullopt;
  return hasher.finish();
}

std::optional<ImageDigests> ImageDigestMemo::find(const ContentStamp& stamp) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry && entry->first == stamp) return entry->second;
  }
  return std::nullopt;
}

void ImageDigestMemo::keep(const ContentStamp& stamp, const ImageDigests& digests) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry && entry->first == stamp) {
      entry->second = digests;
      return;
    }
  }
  entries_[next_] = std::pair(stamp, digests);
  next_ = (next_ + 1) % kEntries;
}

void ImageDigestMemo::clear() {
  std::lock_guard lock(mutex_);
  entries_.fill(std::nullopt);
}

std::optional<ImageDigests> image_digests(os::FileSystem& fs, int fd, std::uint64_t expected_length,
                                          ImageDigestMemo* memo) {
  if (memo == nullptr) return read_image_digests(fs, fd, expected_length);
  const auto before = content_stamp(fs, fd);
  if (!before) return std::nullopt;
  if (before->size == expected_length) {
    if (auto kept = memo->find(*before)) return kept;
  }
  auto digests = read_image_digests(fs, fd, expected_length);
  if (digests && content_stamp(fs, fd) == before) memo->keep(*before, *digests);
  return digests;
}

}  // namespace zel::catalog

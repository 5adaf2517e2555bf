// The form of the overlay's executable on this host: a 64-bit little-endian x86-64 ELF program
// (a fixed-address executable, or a position-independent one that names an interpreter), not a
// shared library, of at most 128 MiB; and the digests of its bytes, made in one pass while they
// are read, with a small memo of them per unchanged file. Stateless functions, any thread; the
// memo takes its own lock, never across a read.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "catalog/file_checks.h"
#include "os/file_system.h"
#include "storage/digest.h"

namespace zel::catalog {

inline constexpr std::uint64_t kMaxExecutableBytes = 134'217'728;

// Whether the bytes are such a program image.
bool is_executable_image(std::span<const std::uint8_t> bytes);

// Whether the open file, of this size (1 to 134,217,728 bytes), is such a program image; only
// its header and program header table are read.
bool is_executable_image_file(os::FileSystem& fs, int fd, std::uint64_t size);

// What one pass over an artifact's bytes found: the digests the checks after it compare.
struct ImageDigests {
  storage::Sha256Digest sha256{};
  storage::Blake2b512Digest blake2b{};  // the prehash a minisign signature signs
  friend bool operator==(const ImageDigests&, const ImageDigests&) = default;
};

// Both digests of bytes given piece by piece; finish once.
class ImageHasher {
 public:
  void update(std::span<const std::uint8_t> bytes) {
    sha256_.update(bytes);
    blake2b_.update(bytes);
  }
  std::optional<ImageDigests> finish();

 private:
  storage::Sha256 sha256_;
  storage::Blake2b512 blake2b_;
};

// Reads the open file once from its start, hashing while it reads, when it holds exactly
// expected_length bytes (1 to 134,217,728); none otherwise. One block is in memory at a time.
std::optional<ImageDigests> read_image_digests(os::FileSystem& fs, int fd, std::uint64_t expected_length);

// The digests of the artifacts read lately, each under the stamp its file had both before and
// after the read: while a file keeps that stamp, its bytes are the ones hashed and need no
// second read. Every check on the digests still runs each time. Thread-safe.
class ImageDigestMemo {
 public:
  std::optional<ImageDigests> find(const ContentStamp& stamp) const;
  void keep(const ContentStamp& stamp, const ImageDigests& digests);
  // Drops every kept entry: the next look at each file reads it whole.
  void clear();

 private:
  // The build being installed, the one it replaces, and room for a repair's.
  static constexpr std::size_t kEntries = 4;
  mutable std::mutex mutex_;
  std::array<std::optional<std::pair<ContentStamp, ImageDigests>>, kEntries> entries_;
  std::size_t next_ = 0;
};

// The digests of the open file's exactly expected_length bytes: from the memo while the file
// keeps the stamp they were kept under, else read (and kept when the file did not change while
// it was read). No memo: always read.
std::optional<ImageDigests> image_digests(os::FileSystem& fs, int fd, std::uint64_t expected_length,
                                          ImageDigestMemo* memo);

}  // namespace zel::catalog

// SHA-256 over bytes, streamed, and over an open file; BLAKE2b-512 streamed. The digests keep no shared state and run
// on the caller's thread; a Sha256 object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "os/file_system.h"
#include "os/openssl_owner.h"
#include "storage/storage_error.h"

namespace zel::storage {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);

// Takes the buffer and releases it afterwards (without wiping: it holds nothing secret).
Sha256Digest sha256_digest_vec(std::vector<std::uint8_t> bytes);

// Streaming SHA-256: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  os::OpenSslOwner<evp_md_ctx_st> ctx_;
};

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// Streaming BLAKE2b-512 (the prehash of minisign signatures): update any number of times, then
// finish once; none when the digest could not be made.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::optional<Blake2b512Digest> finish();

 private:
  os::OpenSslOwner<evp_md_ctx_st> ctx_;
  bool ok_ = false;
};

// SHA-256 of everything from the descriptor's current offset to the end of the file, read in
// large blocks.
Result<Sha256Digest, StorageError> sha256_file(os::FileSystem& fs, int fd);

// Lowercase hexadecimal, two digits per byte in byte order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zel::storage

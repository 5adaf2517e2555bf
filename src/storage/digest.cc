/*
 * Wraps OpenSSL's digest contexts and turns digests into text. sha256_file streams a file through
 * Sha256, so its memory use stays at one block whatever the file size. The two streaming classes
 * report setup trouble differently: Sha256 throws from its constructor, while Blake2b512 remembers
 * it in ok_ and answers none from finish().
 */
#include "storage/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "os/file_access.h"

namespace zel::storage {

namespace {

// Large enough that the per-read cost vanishes next to hashing, small enough to stay in cache.
constexpr std::size_t kFileBlockSize = 1 << 20;

// Fetched once: an implicit fetch per digest costs more than hashing a short input.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race here; the fetched digest is
  // kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  unsigned int size = 0;
  // Fails only when OpenSSL cannot allocate a context.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, sha256_md(), nullptr) != 1) throw std::bad_alloc();
  return digest;
}

Sha256Digest sha256_digest_vec(std::vector<std::uint8_t> bytes) {
  Sha256Digest digest = sha256_digest(bytes);
  // Swapping with an empty temporary frees the storage here, where clear() would keep the
  // capacity.
  std::vector<std::uint8_t>().swap(bytes);
  return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
  return digest;
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  // Once ok_ is false it stays false, and the short circuit keeps a null context away from
  // OpenSSL.
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Blake2b512Digest> Blake2b512::finish() {
  Blake2b512Digest digest{};
  unsigned int size = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  // The context is spent, so a second finish() gives none.
  ok_ = false;
  return digest;
}

Result<Sha256Digest, StorageError> sha256_file(os::FileSystem& fs, int fd) {
  Sha256 hash;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kFileBlockSize]);
  for (;;) {
    auto n = os::read_full(fs, fd, std::span(block.get(), kFileBlockSize));
    if (!n) return unexpected(StorageError::Io);
    hash.update(std::span(block.get(), *n));
    // A short block marks the end. With exactly 1 MiB left to read, a second read gives 0 bytes,
    // which leaves the hash unchanged.
    if (*n < kFileBlockSize) return hash.finish();
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace zel::storage

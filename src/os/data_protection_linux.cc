#include "os/data_protection.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "os/file_access.h"
#include "os/folders.h"
#include "os/openssl_owner.h"
#include "os/owner_only.h"
#include "os/random.h"

namespace zel::os {

namespace {

constexpr std::string_view kMagic = "ZLDP";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr const char* kKeyName = "master.v1.key";

using CipherCtx = OpenSslOwner<EVP_CIPHER_CTX>;

constexpr std::string_view kLauncherFolder = "Corvane/Launcher";
constexpr std::string_view kKeysFolder = "Corvane/Launcher/keys";

// The keys folder, made and made owner-only when asked to; otherwise it must already be
// owner-only. Either way every folder from "Corvane" down must be the user's, unchangeable by
// anyone else.
SysResult<UniqueFd> open_keys_folder(FileSystem& fs, bool create) {
  auto data = local_app_data();
  if (!data) return unexpected(Errno{ENOENT});
  if (!create) {
    UniqueFd keys = ZEL_TRY(open_own_folder(fs, *data, kKeysFolder, MissingFolder::Fail));
    if (check_owner_only(fs, keys.get(), OwnerOnlyFlavour::Folder) != Answer::Yes) return unexpected(Errno{EPERM});
    return keys;
  }
  UniqueFd launcher = ZEL_TRY(open_own_folder(fs, *data, kLauncherFolder, MissingFolder::Create));
  auto keys = create_owner_only_folder_at(fs, launcher.get(), "keys");
  if (keys) return keys;
  if (keys.error().code != EEXIST) return unexpected(keys.error());
  UniqueFd existing = ZEL_TRY(fs.openat(launcher.get(), "keys", O_RDONLY | O_DIRECTORY | kNoFollow, 0));
  ZEL_TRY(make_owner_only(fs, existing.get(), OwnerOnlyFlavour::Folder));
  if (check_owner_only(fs, existing.get(), OwnerOnlyFlavour::Folder) != Answer::Yes) return unexpected(Errno{EPERM});
  return existing;
}

enum class KeyProblem { Missing, Unusable };

// The master key, only from an owner-only regular file of exactly the key's size.
Result<SecureBuffer, KeyProblem> read_master_key(FileSystem& fs, int keys_fd) {
  auto fd = fs.openat(keys_fd, kKeyName, O_RDONLY | O_NONBLOCK | kNoFollow, 0);
  if (!fd) return unexpected(fd.error().code == ENOENT ? KeyProblem::Missing : KeyProblem::Unusable);
  if (check_owner_only(fs, fd->get(), OwnerOnlyFlavour::File) != Answer::Yes) return unexpected(KeyProblem::Unusable);
  SecureBuffer key(kKeySize + 1);
  auto n = read_full(fs, fd->get(), key.span());
  if (!n || *n != kKeySize) return unexpected(KeyProblem::Unusable);
  key.resize(kKeySize);
  return key;
}

// Removes the key file when it is still the one this process wrote (another process may have
// replaced a withdrawn key meanwhile).
void withdraw_key(FileSystem& fs, int keys_fd, int written_fd) {
  auto placed = fs.openat(keys_fd, kKeyName, O_RDONLY | O_NONBLOCK | kNoFollow, 0);
  if (!placed) return;
  auto ours = fs.fstat(written_fd);
  auto there = fs.fstat(placed->get());
  if (ours && there && ours->st_dev == there->st_dev && ours->st_ino == there->st_ino)
    (void)fs.unlinkat(keys_fd, kKeyName, 0);
}

// Makes the master key under a temporary name and moves it into place only if no key is there,
// so a reader never sees a partly written key and two makers agree on one.
Result<SecureBuffer, KeyProblem> create_master_key(FileSystem& fs, int keys_fd) {
  SecureBuffer key(kKeySize);
  std::uint8_t suffix[8];
  if (!fill_random(key.span()) || !fill_random(suffix)) return unexpected(KeyProblem::Unusable);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string temp = std::string(".") + kKeyName + ".";
  for (std::uint8_t b : suffix) {
    temp += kHex[b >> 4];
    temp += kHex[b & 0x0F];
  }
  temp += ".tmp";

  auto fd = create_owner_only_file_at(fs, keys_fd, temp.c_str(), O_WRONLY);
  if (!fd) {
    if (fd.error().code != EEXIST) (void)fs.unlinkat(keys_fd, temp.c_str(), 0);
    return unexpected(KeyProblem::Unusable);
  }
  SysResult<void> placed = write_all(fs, fd->get(), key.span());
  if (placed) placed = fs.fsync(fd->get());
  if (placed) placed = fs.renameat(keys_fd, temp.c_str(), keys_fd, kKeyName, RENAME_NOREPLACE);
  if (!placed) {
    fd->reset();
    (void)fs.unlinkat(keys_fd, temp.c_str(), 0);
    if (placed.error().code == EEXIST) return read_master_key(fs, keys_fd);
    return unexpected(KeyProblem::Unusable);
  }
  // Only a synced folder entry keeps the key through a crash or a power cut. A failed fsync is a
  // failed write: the system may have dropped the entry and report the next fsync clean, so it is
  // not tried again. The key is taken back before anything is sealed under it, and the next
  // caller makes a new one.
  if (!fs.fsync(keys_fd)) {
    withdraw_key(fs, keys_fd, fd->get());
    return unexpected(KeyProblem::Unusable);
  }
  return key;
}

bool derive_key(const SecureBuffer& master, ProtectionEntropy entropy, std::uint8_t (&out)[kKeySize]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(entropy.data()),
                                        entropy.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, kKeySize, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// The key for this entropy, wiped when the holder goes away.
struct DerivedKey {
  std::uint8_t bytes[kKeySize] = {};
  ~DerivedKey() { secure_wipe(bytes, sizeof(bytes)); }
};

std::optional<SecureBuffer> master_key(FileSystem& fs, bool create) {
  auto keys = open_keys_folder(fs, create);
  if (!keys) return std::nullopt;
  auto key = read_master_key(fs, keys->get());
  if (!key && key.error() == KeyProblem::Missing && create) key = create_master_key(fs, keys->get());
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> protect_data(FileSystem& fs, std::span<const std::uint8_t> plaintext,
                                                      ProtectionEntropy entropy) {
  if (plaintext.size() > INT_MAX - kTagSize) return std::nullopt;
  auto master = master_key(fs, /*create=*/true);
  if (!master) return std::nullopt;
  DerivedKey key;
  if (!derive_key(*master, entropy, key.bytes)) return std::nullopt;

  std::vector<std::uint8_t> blob(kHeaderSize + kNonceSize + plaintext.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob[kMagic.size()] = kVersion;
  std::uint8_t* nonce = blob.data() + kHeaderSize;
  if (!fill_random(std::span(nonce, kNonceSize))) return std::nullopt;
  std::uint8_t* out = nonce + kNonceSize;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), kHeaderSize) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return blob;
}

std::optional<SecureBuffer> unprotect_data(FileSystem& fs, std::span<const std::uint8_t> blob,
                                           ProtectionEntropy entropy) {
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.size() > INT_MAX) return std::nullopt;
  if (std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 || blob[kMagic.size()] != kVersion) {
    return std::nullopt;
  }
  auto master = master_key(fs, /*create=*/false);
  if (!master) return std::nullopt;
  DerivedKey key;
  if (!derive_key(*master, entropy, key.bytes)) return std::nullopt;

  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::size_t cipher_size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  const std::uint8_t* cipher = nonce + kNonceSize;
  SecureBuffer plain(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), kHeaderSize) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(cipher + cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace zel::os

/*
 * Passes secrets through the os layer's protection and folds a failure and an empty result into
 * the same none, so a blob or plaintext that does come back holds at least one byte.
 */
#include "storage/data_protection.h"

namespace zel::storage {

std::optional<std::vector<std::uint8_t>> dpapi_protect(os::FileSystem& fs, std::span<const std::uint8_t> plaintext,
                                                       os::ProtectionEntropy entropy) {
  auto blob = os::protect_data(fs, plaintext, entropy);
  if (!blob || blob->empty()) return std::nullopt;
  return blob;
}

std::optional<SecureBuffer> dpapi_unprotect(os::FileSystem& fs, std::span<const std::uint8_t> blob,
                                            os::ProtectionEntropy entropy) {
  auto plaintext = os::unprotect_data(fs, blob, entropy);
  if (!plaintext || plaintext->empty()) return std::nullopt;
  return plaintext;
}

}  // namespace zel::storage

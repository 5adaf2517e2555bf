// Sealing small secrets for the current user, bound to a caller's 32-byte entropy: AES-256-GCM
// under a key derived (HKDF-SHA256, the entropy as info) from a random per-user master key. The
// master key lives in <data>/Corvane/Launcher/keys/master.v1.key, an owner-only file made on first
// use. This protects by file permissions only: whoever can read the user's files (the user, the
// superuser, a copy of the home folder) can open the blobs. Stateless; any thread; two processes
// making the master key at once agree on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/secure_buffer.h"
#include "os/file_system.h"

namespace zel::os {

inline constexpr std::size_t kProtectionEntropySize = 32;
using ProtectionEntropy = std::span<const std::uint8_t, kProtectionEntropySize>;

// The blob: magic "ZLDP", version 1, a 12-byte nonce, the ciphertext and a 16-byte tag; the magic
// and version are authenticated too. None when the master key cannot be made or read.
std::optional<std::vector<std::uint8_t>> protect_data(FileSystem& fs, std::span<const std::uint8_t> plaintext,
                                                      ProtectionEntropy entropy);

// None for every failure: a missing or unusable master key, another key, other entropy, or a
// blob that is not one of ours or was changed. Never creates a master key.
std::optional<SecureBuffer> unprotect_data(FileSystem& fs, std::span<const std::uint8_t> blob,
                                           ProtectionEntropy entropy);

}  // namespace zel::os

// Data protection as the session vault uses it: seal a secret for the current user under a
// 32-byte entropy, and open it again only with the same entropy and the same user's key. See
// os/data_protection.h for what it protects against and what it does not. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/secure_buffer.h"
#include "os/data_protection.h"
#include "os/file_system.h"

namespace zel::storage {

// The protected blob, or none when protection failed or gave nothing.
std::optional<std::vector<std::uint8_t>> dpapi_protect(os::FileSystem& fs, std::span<const std::uint8_t> plaintext,
                                                       os::ProtectionEntropy entropy);

// A copy of the plaintext that the caller wipes when done (SecureBuffer does), or none for every
// failure and for an empty plaintext.
std::optional<SecureBuffer> dpapi_unprotect(os::FileSystem& fs, std::span<const std::uint8_t> blob,
                                            os::ProtectionEntropy entropy);

}  // namespace zel::storage

// Random identifiers: version 4 UUIDs from the kernel's generator. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "storage/storage_error.h"

namespace zel::storage {

using Uuid = std::array<std::uint8_t, 16>;

// 122 random bits with the version (4) and variant (binary 10) bits set; fails only when the
// kernel's generator does.
Result<Uuid, StorageError> random_uuid_v4();

// The 36-character lowercase form: 8-4-4-4-12 hexadecimal digits.
std::string uuid_text(const Uuid& uuid);

}  // namespace zel::storage

/*
 * Draws 16 random bytes, stamps the UUID version and variant into them, and prints the result as
 * dashed hexadecimal.
 */
#include "storage/random_id.h"

#include "os/random.h"
#include "storage/digest.h"

namespace zel::storage {

Result<Uuid, StorageError> random_uuid_v4() {
  Uuid uuid;
  if (!os::fill_random(uuid)) return unexpected(StorageError::Io);
  // Random low bits survive in both bytes: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  const std::string hex = to_hex(uuid);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace zel::storage

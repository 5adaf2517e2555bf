// The fence record "managed-root.v1.json": the identities of the managed root's four objects as
// they were when the root was made, so that a root whose objects were replaced, copied or moved
// is recognised. Read by the strict record reader (exact key set, no repeated key, unsigned
// integers in range, only white space after the value) and written as compact JSON with the keys
// in declaration order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/file_identity.h"
#include "records/json_record.h"

namespace zel::catalog {

// A file's identity as stored records write it.
struct NativeFileIdentity {
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const NativeFileIdentity&, const NativeFileIdentity&) = default;
};
constexpr auto json_layout(std::type_identity<NativeFileIdentity>) {
  using records::field;
  return records::record_layout<NativeFileIdentity>(
      "struct NativeFileIdentity", field("volumeSerialNumber", &NativeFileIdentity::volume_serial_number),
      field("fileIndex", &NativeFileIdentity::file_index));
}

inline NativeFileIdentity native_file_identity(const os::FileIdentity& identity) {
  return {identity.volume_serial, identity.file_index};
}

struct RootFence {
  std::uint32_t schema_version = 1;
  std::uint32_t custody_abi = 1;
  NativeFileIdentity root;
  NativeFileIdentity marker;
  NativeFileIdentity staging;
  NativeFileIdentity versions;
  friend bool operator==(const RootFence&, const RootFence&) = default;
};
constexpr auto json_layout(std::type_identity<RootFence>) {
  using records::field;
  return records::record_layout<RootFence>("struct RootFence", field("schemaVersion", &RootFence::schema_version),
                                           field("custodyAbi", &RootFence::custody_abi),
                                           field("root", &RootFence::root), field("marker", &RootFence::marker),
                                           field("staging", &RootFence::staging),
                                           field("versions", &RootFence::versions));
}

std::vector<std::uint8_t> serialize_root_fence(const RootFence& fence);

// None for anything but exactly the record.
std::optional<RootFence> deserialize_root_fence(std::span<const std::uint8_t> bytes);

}  // namespace zel::catalog

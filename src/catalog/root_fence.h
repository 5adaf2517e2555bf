// The fence record "managed-root.v1.json": the identities of the managed root's four objects as
// they were when the root was made, so that a root whose objects were replaced, copied or moved
// is recognised. Read strictly (exact key set, no repeated key, unsigned integers in range, only
// white space after the value) and written as compact JSON with the keys in declaration order.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/file_identity.h"

namespace zel::catalog {

struct RootFence {
  std::uint32_t schema_version = 1;
  std::uint32_t custody_abi = 1;
  os::FileIdentity root;
  os::FileIdentity marker;
  os::FileIdentity staging;
  os::FileIdentity versions;
  friend bool operator==(const RootFence&, const RootFence&) = default;
};

std::vector<std::uint8_t> serialize_root_fence(const RootFence& fence);

// None for anything but exactly the record's JSON object.
std::optional<RootFence> deserialize_root_fence(std::span<const std::uint8_t> bytes);

}  // namespace zel::catalog

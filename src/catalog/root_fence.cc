/*
 * Turns the fence record into JSON bytes and back through the one layout declared with the type.
 */
#include "catalog/root_fence.h"

#include <string>
#include <string_view>

namespace zel::catalog {

std::vector<std::uint8_t> serialize_root_fence(const RootFence& fence) {
  // Numbers only: the writer cannot fail on this record.
  const std::string text = records::write_json_text(fence).value();
  return {text.begin(), text.end()};
}

std::optional<RootFence> deserialize_root_fence(std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes and carries their length, so no terminating zero is
  // needed.
  auto fence = records::read_json_text<RootFence>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!fence) return std::nullopt;
  return *fence;
}

}  // namespace zel::catalog

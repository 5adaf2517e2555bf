#include "catalog/root_fence.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zel::catalog {

namespace {

constexpr std::array<std::string_view, 6> kFenceKeys = {"schemaVersion", "custodyAbi", "root",
                                                        "marker",        "staging",    "versions"};
constexpr std::array<std::string_view, 2> kIdentityKeys = {"volumeSerialNumber", "fileIndex"};

std::string identity_json(const os::FileIdentity& identity) {
  return "{\"volumeSerialNumber\":" + std::to_string(identity.volume_serial) +
         ",\"fileIndex\":" + std::to_string(identity.file_index) + "}";
}

// Reads the one shape of the record from parser events, refusing everything else as it comes.
class FenceReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RootFence fence;
  bool complete = false;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }  // only negative numbers come here
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0 && !complete) return ++depth_, true;
    if (depth_ == 1 && key_ >= 2) {
      inner_seen_ = 0;
      return ++depth_, true;
    }
    return false;
  }

  bool key(string_t& name) override {
    if (depth_ == 1) return take_key(kFenceKeys, name, seen_, key_);
    if (depth_ == 2) return take_key(kIdentityKeys, name, inner_seen_, inner_key_);
    return false;
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && key_ < 2) {
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
      (key_ == 0 ? fence.schema_version : fence.custody_abi) = static_cast<std::uint32_t>(value);
      return true;
    }
    if (depth_ == 2) {
      os::FileIdentity& identity = current_identity();
      if (inner_key_ == 1) {
        identity.file_index = value;
        return true;
      }
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
      identity.volume_serial = static_cast<std::uint32_t>(value);
      return true;
    }
    return false;
  }

  bool end_object() override {
    if (depth_ == 2 && inner_seen_ == (1u << kIdentityKeys.size()) - 1) return --depth_, true;
    if (depth_ == 1 && seen_ == (1u << kFenceKeys.size()) - 1) {
      --depth_;
      complete = true;
      return true;
    }
    return false;
  }

 private:
  template <std::size_t N>
  static bool take_key(const std::array<std::string_view, N>& keys, const std::string& name, unsigned& seen,
                       std::size_t& current) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] != name) continue;
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      current = i;
      return true;
    }
    return false;
  }

  os::FileIdentity& current_identity() {
    switch (key_) {
      case 2:
        return fence.root;
      case 3:
        return fence.marker;
      case 4:
        return fence.staging;
      default:
        return fence.versions;
    }
  }

  int depth_ = 0;
  unsigned seen_ = 0;
  unsigned inner_seen_ = 0;
  std::size_t key_ = 0;
  std::size_t inner_key_ = 0;
};

}  // namespace

std::vector<std::uint8_t> serialize_root_fence(const RootFence& fence) {
  const std::string text = "{\"schemaVersion\":" + std::to_string(fence.schema_version) +
                           ",\"custodyAbi\":" + std::to_string(fence.custody_abi) +
                           ",\"root\":" + identity_json(fence.root) + ",\"marker\":" + identity_json(fence.marker) +
                           ",\"staging\":" + identity_json(fence.staging) +
                           ",\"versions\":" + identity_json(fence.versions) + "}";
  return {text.begin(), text.end()};
}

std::optional<RootFence> deserialize_root_fence(std::span<const std::uint8_t> bytes) {
  FenceReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!parsed || !reader.complete) return std::nullopt;
  return reader.fence;
}

}  // namespace zel::catalog

// Records that name an installed build of the managed product: the identity of one file
// on its volume, the identity of an installed build, and the install baseline (nothing
// installed, or one build). The readers check structure and widths only; the identity
// rule that stored identities must meet is `installed_identity_check`. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/enumerations.h"
#include "records/json_record.h"
#include "records/record_rules.h"

namespace zel::records {

// The largest executable an installed build may have.
inline constexpr std::uint64_t kMaxExecutableBytes = 134'217'728;

// A file or folder on its volume: stays the same across renames and tells apart two
// files that share a name.
struct NativeFileIdentity {
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const NativeFileIdentity&, const NativeFileIdentity&) = default;
};
constexpr auto json_layout(std::type_identity<NativeFileIdentity>) {
  return record_layout<NativeFileIdentity>("struct NativeFileIdentity",
                                           field("volumeSerialNumber", &NativeFileIdentity::volume_serial_number),
                                           field("fileIndex", &NativeFileIdentity::file_index));
}

// One installed build: its release, the digest and length of its executable, and that
// executable's file identity.
struct InstalledIdentity {
  std::string product_id;
  std::string version;
  std::uint64_t release_sequence = 0;
  std::string sha256;
  std::uint64_t byte_length = 0;
  NativeFileIdentity file_identity;
  friend bool operator==(const InstalledIdentity&, const InstalledIdentity&) = default;
};
constexpr auto json_layout(std::type_identity<InstalledIdentity>) {
  return record_layout<InstalledIdentity>(
      "struct InstalledIdentity", field("productId", &InstalledIdentity::product_id),
      field("version", &InstalledIdentity::version), field("releaseSequence", &InstalledIdentity::release_sequence),
      field("sha256", &InstalledIdentity::sha256), field("byteLength", &InstalledIdentity::byte_length),
      field("fileIdentity", &InstalledIdentity::file_identity));
}

// What was installed at one moment: nothing (no identity) or one build. Stored tagged:
// {"state":"absent"} or {"state":"installed","identity":{...}}; the two-element array
// ["absent",null] / ["installed",{...}] is read as well.
struct InstallBaseline {
  std::optional<InstalledIdentity> identity;
  friend bool operator==(const InstallBaseline&, const InstallBaseline&) = default;
};
RecordResult<void> read_json(JsonView value, InstallBaseline& out);
void write_json(JsonWriter& writer, const InstallBaseline& baseline);

RecordResult<InstalledIdentity> deserialize_installed_identity(std::string_view text);
RecordResult<std::string> serialize_installed_identity(const InstalledIdentity& identity);

// The identity rule for stored identities: the managed product, a version text, a
// release sequence of 1 to 2^53 - 1, a lower-case SHA-256, 1 byte to 128 MiB, and a
// file index other than 0 (any volume serial number).
RecordResult<void> installed_identity_check(const InstalledIdentity& identity);

}  // namespace zel::records

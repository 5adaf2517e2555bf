// Small records shaped like the launcher's, declared the way record code declares them,
// for the reader and writer tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::records::testing {

struct Identity {
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
constexpr auto json_layout(std::type_identity<Identity>) {
  return record_layout<Identity>("struct Identity", field("volumeSerialNumber", &Identity::volume_serial_number),
                                 field("fileIndex", &Identity::file_index));
}

// One field of each rule, in declaration order.
struct Sample {
  std::uint32_t schema_version = 0;
  std::string name;
  std::optional<std::uint64_t> limit;      // absent or null: none; written as null
  std::optional<TransactionPhase> phase;   // absent: none; null refused; left out when none
  bool enabled = true;                     // absent: true
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto json_layout(std::type_identity<Sample>) {
  return record_layout<Sample>("struct Sample", field("schemaVersion", &Sample::schema_version),
                               field("name", &Sample::name),
                               optional_field("limit", &Sample::limit, WhenNone::WriteNull),
                               non_null_optional_field("phase", &Sample::phase),
                               defaulted_field("enabled", &Sample::enabled));
}

struct Holder {
  Identity identity;
  std::vector<std::string> notes;
  friend bool operator==(const Holder&, const Holder&) = default;
};
constexpr auto json_layout(std::type_identity<Holder>) {
  return record_layout<Holder>("struct Holder", field("identity", &Holder::identity), field("notes", &Holder::notes));
}

}  // namespace zel::records::testing

// The records the web interface sends as command arguments for the managed product and
// for sign-in, read strictly from the call's arguments. An object's keys are visited in
// ascending byte order: an unknown key fails at once, a missing key only after every key
// was seen. Error texts never quote what was sent. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/secure_buffer.h"
#include "records/enumerations.h"
#include "records/json_record.h"

namespace zel::records {

// Names an install job of the managed product: argument `request` of cancel and resume.
struct ManagedJobRequest {
  ProductKey product_key = ProductKey::CorvaneOverlay;
  std::uint64_t release_sequence = 0;
  std::uint64_t job_generation = 0;
  friend bool operator==(const ManagedJobRequest&, const ManagedJobRequest&) = default;
};

// Argument `request` of the product read.
struct ManagedReadRequest {
  ProductKey product_key = ProductKey::CorvaneOverlay;
  friend bool operator==(const ManagedReadRequest&, const ManagedReadRequest&) = default;
};

// Argument `request` of sign-in. The password stays in wiping storage from the argument
// text to the request sent to the platform.
struct WireRequest {
  std::string email;      // 1 to 254 bytes, no white space at either end
  SecureString password;  // 1 to 1024 bytes
};

inline constexpr std::size_t kMaxLoginEmailBytes = 254;
inline constexpr std::size_t kMaxLoginPasswordBytes = 1024;

constexpr auto json_layout(std::type_identity<ManagedJobRequest>) {
  return keys_in_byte_order(
      record_layout<ManagedJobRequest>("struct ManagedJobRequest", field("productKey", &ManagedJobRequest::product_key),
                                       field("releaseSequence", &ManagedJobRequest::release_sequence),
                                       field("jobGeneration", &ManagedJobRequest::job_generation)));
}

constexpr auto json_layout(std::type_identity<ManagedReadRequest>) {
  return keys_in_byte_order(record_layout<ManagedReadRequest>("struct ManagedReadRequest",
                                                              field("productKey", &ManagedReadRequest::product_key)));
}

constexpr auto json_layout(std::type_identity<WireRequest>) {
  return keys_in_byte_order(record_layout<WireRequest>("struct WireRequest", field("email", &WireRequest::email),
                                                       field("password", &WireRequest::password)));
}

RecordResult<ProductKey> read_product_key(JsonView value);
RecordResult<Action> read_action(JsonView value);
RecordResult<ManagedJobRequest> read_managed_job_request(JsonView value);
RecordResult<ManagedReadRequest> read_managed_read_request(JsonView value);

// Reads and validates a login request. A request that breaks a limit fails with
// "invalid launcher login request" after its password was wiped.
RecordResult<WireRequest> read_wire_request(JsonView value);

}  // namespace zel::records

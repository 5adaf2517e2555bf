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

// What the recovery command is asked to do, tagged by "action"; "restore" names a backup, the
// two imports carry snapshot text. Field texts are read unbounded: the settings actions bound them.
enum class RecoveryActionKind { List, Verify, Uninstall, Repair, Backup, Restore, Export, PreviewImport, Import };
inline constexpr EnumTable<RecoveryActionKind, 9> kRecoveryActionWords{{{
    {RecoveryActionKind::List, "list"},
    {RecoveryActionKind::Verify, "verify"},
    {RecoveryActionKind::Uninstall, "uninstall"},
    {RecoveryActionKind::Repair, "repair"},
    {RecoveryActionKind::Backup, "backup"},
    {RecoveryActionKind::Restore, "restore"},
    {RecoveryActionKind::Export, "export"},
    {RecoveryActionKind::PreviewImport, "previewImport"},
    {RecoveryActionKind::Import, "import"},
}}};
constexpr auto json_enum(std::type_identity<RecoveryActionKind>) {
  return JsonEnum{"RecoveryAction", &kRecoveryActionWords};
}

struct RecoveryAction {
  RecoveryActionKind kind = RecoveryActionKind::List;
  std::string backup_id;  // Restore only
  std::string data;       // PreviewImport and Import only
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};
RecordResult<void> read_json(JsonView value, RecoveryAction& out);
void write_json(JsonWriter& writer, const RecoveryAction& action);

// Argument `request` of the recovery command.
struct RecoveryRequest {
  ProductKey product_key = ProductKey::CorvaneOverlay;
  RecoveryAction operation;
  friend bool operator==(const RecoveryRequest&, const RecoveryRequest&) = default;
};

constexpr auto json_layout(std::type_identity<RecoveryRequest>) {
  return record_layout<RecoveryRequest>("struct RecoveryRequest",
                                        field("productKey", &RecoveryRequest::product_key),
                                        field("operation", &RecoveryRequest::operation));
}

RecordResult<RecoveryRequest> read_recovery_request(JsonView value);

RecordResult<ProductKey> read_product_key(JsonView value);
RecordResult<Action> read_action(JsonView value);
RecordResult<ManagedJobRequest> read_managed_job_request(JsonView value);
RecordResult<ManagedReadRequest> read_managed_read_request(JsonView value);

// Reads and validates a login request. A request that breaks a limit fails with
// "invalid launcher login request" after its password was wiped.
RecordResult<WireRequest> read_wire_request(JsonView value);

}  // namespace zel::records

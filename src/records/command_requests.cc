/*
 * Turns the JSON arguments of commands into typed requests, or into an error handed back to the
 * caller. Plain records go through read_as and their json_layout, lone words through read_enum,
 * and a login request is also held to its length limits. A recovery action is a tagged variant:
 * its tag is read first, fields_of then picks the layout for the rest, and writing makes the same
 * choice so both directions agree. No state is kept between calls.
 */
#include "records/command_requests.h"

#include "records/unicode_text.h"

namespace zel::records {
namespace {

// Starts from a value-initialized T and returns it only after a full read, so a failed read hands
// back the error and no half-filled record.
template <class T>
RecordResult<T> read_as(JsonView value) {
  T out{};
  if (auto read = read_value(value, out); !read) return unexpected(std::move(read).error());
  return out;
}

// Sizes count bytes, not characters: an email of 254 bytes passes and one of 255 fails. Only the
// email must be trimmed; a password made of spaces is accepted, since spaces may belong to it.
bool within_limits(const WireRequest& request) {
  return !request.email.empty() && request.email.size() <= kMaxLoginEmailBytes && is_trimmed(request.email) &&
         !request.password.empty() && request.password.size() <= kMaxLoginPasswordBytes;
}

struct NoFields {};
struct BackupIdField {
  std::string backup_id;
};
struct DataField {
  std::string data;
};

constexpr std::string_view kActionTag = "action";
constexpr std::string_view kActionExpected = "internally tagged enum RecoveryAction";

// Which fields an action carries besides its tag.
enum class ActionFields { None, BackupId, Data };
// Reading and writing both switch on this answer, so a new action kind gets its field set here
// once. The switch has no default, which lets a compiler warn about an unhandled kind.
constexpr ActionFields fields_of(RecoveryActionKind kind) {
  switch (kind) {
    case RecoveryActionKind::Restore:
      return ActionFields::BackupId;
    case RecoveryActionKind::PreviewImport:
    case RecoveryActionKind::Import:
      return ActionFields::Data;
    case RecoveryActionKind::List:
    case RecoveryActionKind::Verify:
    case RecoveryActionKind::Uninstall:
    case RecoveryActionKind::Repair:
    case RecoveryActionKind::Backup:
    case RecoveryActionKind::Export:
      return ActionFields::None;
  }
  return ActionFields::None;
}

constexpr auto no_fields_layout() { return record_layout<NoFields>("struct variant RecoveryAction"); }
constexpr auto backup_id_layout() {
  return record_layout<BackupIdField>("struct variant RecoveryAction::Restore",
                                      field("backupId", &BackupIdField::backup_id));
}
// Shared by PreviewImport and Import, so its name gives only the enum, while the restore layout
// can name its variant.
constexpr auto data_layout() {
  return record_layout<DataField>("struct variant RecoveryAction", field("data", &DataField::data));
}

}  // namespace

RecordResult<void> read_json(JsonView value, RecoveryAction& out) {
  // The tag is the action's name as a string, nothing else.
  if (value.kind() == JsonKind::Object) {
    // A missing tag passes this check, as does an empty array below; read_tag has to settle both.
    if (const auto tag = value.find(kActionTag); tag && tag->kind() != JsonKind::String)
      return unexpected(invalid_type(*tag, "string"));
  } else if (value.kind() == JsonKind::Array && value.size() != 0 &&
             (*value.children().begin()).kind() != JsonKind::String) {
    return unexpected(invalid_type(*value.children().begin(), "string"));
  }
  auto kind = read_tag<RecoveryActionKind>(value, kActionTag, kActionExpected);
  if (!kind) return unexpected(std::move(kind).error());
  // Filled apart from out, which is assigned only at the end, so a failure in the fields leaves
  // the caller's value as it was.
  RecoveryAction action{*kind, {}, {}};
  switch (fields_of(*kind)) {
    case ActionFields::BackupId: {
      auto fields = read_variant(value, kActionTag, backup_id_layout());
      if (!fields) return unexpected(std::move(fields).error());
      action.backup_id = std::move(fields->backup_id);
      break;
    }
    case ActionFields::Data: {
      auto fields = read_variant(value, kActionTag, data_layout());
      if (!fields) return unexpected(std::move(fields).error());
      action.data = std::move(fields->data);
      break;
    }
    case ActionFields::None:
      // There is nothing to copy, but the value is still read against the empty layout so that its
      // errors are reported.
      if (auto fields = read_variant(value, kActionTag, no_fields_layout()); !fields)
        return unexpected(std::move(fields).error());
      break;
  }
  out = std::move(action);
  return {};
}

// Copies just the field that belongs to the kind: a List action with a leftover backup_id is
// written without it.
void write_json(JsonWriter& writer, const RecoveryAction& action) {
  switch (fields_of(action.kind)) {
    case ActionFields::BackupId:
      return write_variant(writer, kActionTag, action.kind, BackupIdField{action.backup_id}, backup_id_layout());
    case ActionFields::Data:
      return write_variant(writer, kActionTag, action.kind, DataField{action.data}, data_layout());
    case ActionFields::None:
      return write_variant(writer, kActionTag, action.kind, NoFields{}, no_fields_layout());
  }
}

RecordResult<RecoveryRequest> read_recovery_request(JsonView value) { return read_as<RecoveryRequest>(value); }

RecordResult<ProductKey> read_product_key(JsonView value) { return read_enum<ProductKey>(value); }

RecordResult<Action> read_action(JsonView value) { return read_enum<Action>(value); }

RecordResult<ManagedJobRequest> read_managed_job_request(JsonView value) { return read_as<ManagedJobRequest>(value); }

RecordResult<ManagedReadRequest> read_managed_read_request(JsonView value) {
  return read_as<ManagedReadRequest>(value);
}

RecordResult<WireRequest> read_wire_request(JsonView value) {
  auto request = read_as<WireRequest>(value);
  if (!request) return request;
  // Checked only after the record was read whole, so errors of shape or type come back from
  // read_as with their own text.
  if (!within_limits(*request)) {
    // The password goes first, over its whole capacity; the message names nothing sent.
    request->password.clear();
    request->email = std::string();
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "invalid launcher login request"});
  }
  return request;
}

}  // namespace zel::records

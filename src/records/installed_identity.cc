/*
 * Reads and writes the install baseline in its tagged form, and applies the rules for an installed
 * identity. The baseline reader accepts an object or an array; either way the state is decoded
 * first and then passed with the identity to one shared function, which decides whether the two
 * fit together. The writer derives the state from whether an identity is held, and it produces the
 * object form only.
 */
#include "records/installed_identity.h"

#include <array>

#include "records/hex_text.h"
#include "records/semver.h"

namespace zel::records {
namespace {

constexpr std::string_view kBaselineExpected = "adjacently tagged enum InstallBaseline";
// Readers and writer use these by position, state at 0 and identity at 1, so the order matters.
constexpr std::array<std::string_view, 2> kBaselineKeys = {"state", "identity"};

// The identity that goes with a state: none for "absent" (left out or null), an
// identity for "installed".
RecordResult<void> read_baseline_identity(InstallBaselineState state, std::optional<JsonView> identity,
                                          InstallBaseline& out) {
  switch (state) {
    case InstallBaselineState::Absent:
      if (identity && !identity->is_null()) return unexpected(invalid_type(*identity, "null"));
      // Clears an identity the caller's object may still hold from earlier use.
      out.identity.reset();
      return {};
    case InstallBaselineState::Installed: {
      // Only an identity that was left out counts as missing; a null goes on to the identity
      // reader.
      if (!identity) return unexpected(missing_field("identity"));
      // Read into a local first, so a failed read leaves the caller's baseline unchanged.
      InstalledIdentity read;
      auto result = read_value(*identity, read);
      if (!result) return result;
      out.identity = std::move(read);
      return {};
    }
  }
  return {};
}

RecordResult<void> read_baseline_object(JsonView object, InstallBaseline& out) {
  std::optional<JsonView> state;
  std::optional<JsonView> identity;
  // Members are only collected here and interpreted after the loop, so the identity may come
  // before the state. An unknown key ends the read at once, even when the state is missing as
  // well.
  for (JsonView member : object.children()) {
    if (member.key() == kBaselineKeys[0]) {
      state = member;
    } else if (member.key() == kBaselineKeys[1]) {
      identity = member;
    } else {
      return unexpected(unknown_field(member.key(), kBaselineKeys));
    }
  }
  if (!state) return unexpected(missing_field("state"));
  auto tag = read_enum<InstallBaselineState>(*state);
  if (!tag) return unexpected(std::move(tag).error());
  return read_baseline_identity(*tag, identity, out);
}

// Exactly [state, identity], the state as its name only.
RecordResult<void> read_baseline_array(JsonView array, InstallBaseline& out) {
  // Past these two tests there are exactly two elements, which the iterator steps below depend on.
  // ["absent"] is too short: the array form has to spell out the null.
  if (array.size() < 2) return unexpected(invalid_length(array.size(), detail::with_elements(kBaselineExpected, 2)));
  if (array.size() > 2) return unexpected(invalid_length(array.size(), "fewer elements in array"));
  auto element = array.children().begin();
  const JsonView state = *element;
  const JsonView identity = *++element;
  // The object form has no such test and leaves the kind of the state to read_enum.
  if (state.kind() != JsonKind::String) return unexpected(invalid_type(state, "a string"));
  auto tag = read_enum<InstallBaselineState>(state);
  if (!tag) return unexpected(std::move(tag).error());
  return read_baseline_identity(*tag, identity, out);
}

}  // namespace

RecordResult<void> read_json(JsonView value, InstallBaseline& out) {
  if (value.kind() == JsonKind::Object) return read_baseline_object(value, out);
  if (value.kind() == JsonKind::Array) return read_baseline_array(value, out);
  return unexpected(invalid_type(value, kBaselineExpected));
}

void write_json(JsonWriter& writer, const InstallBaseline& baseline) {
  writer.begin_object();
  writer.key(kBaselineKeys[0]);
  // An absent baseline is written without an identity key, which the object reader accepts as no
  // identity.
  if (baseline.identity) {
    write_enum(writer, InstallBaselineState::Installed);
    writer.key(kBaselineKeys[1]);
    write_value(writer, *baseline.identity);
  } else {
    write_enum(writer, InstallBaselineState::Absent);
  }
  writer.end_object();
}

RecordResult<InstalledIdentity> deserialize_installed_identity(std::string_view text) {
  return read_json_text<InstalledIdentity>(text);
}

// Applies no identity rules; a caller that needs them runs installed_identity_check itself.
RecordResult<std::string> serialize_installed_identity(const InstalledIdentity& identity) {
  return write_json_text(identity);
}

// Stops at the first rule that fails and names that field alone.
RecordResult<void> installed_identity_check(const InstalledIdentity& identity) {
  constexpr std::string_view kRecord = "installed identity";
  if (identity.product_id != kManagedProductId) return unexpected(not_acceptable(kRecord, "productId"));
  if (!check_version_string(identity.version)) return unexpected(not_acceptable(kRecord, "version"));
  if (identity.release_sequence == 0 || identity.release_sequence > kMaxReleaseSequence)
    return unexpected(not_acceptable(kRecord, "releaseSequence"));
  if (!is_sha256_hex(identity.sha256)) return unexpected(not_acceptable(kRecord, "sha256"));
  // Both ends are inclusive: 134,217,728 bytes pass and one more is refused.
  if (identity.byte_length == 0 || identity.byte_length > kMaxExecutableBytes)
    return unexpected(not_acceptable(kRecord, "byteLength"));
  // Zero is the field's default, so an identity whose file index was never filled in fails here.
  if (identity.file_identity.file_index == 0) return unexpected(not_acceptable(kRecord, "fileIdentity"));
  return {};
}

}  // namespace zel::records

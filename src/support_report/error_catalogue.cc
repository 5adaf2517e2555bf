/*
 * Finds entries of the built-in error catalogue by comparing their members as JSON values. The
 * catalogue is parsed once into a static, and lookups walk its entries in order. When nothing
 * matches, error_code_for and error_entry_for fall back to kStateUnavailableCode, while
 * launch_code_for_reason answers none, which lets manual_report_assemble refuse the report.
 */
#include "support_report/error_catalogue.h"

namespace zel::support_report {

using records::JsonValue;

namespace {

std::optional<JsonValue> parse_error_catalogue() {
  auto catalogue = records::parse_json_value(error_catalogue_text());
  if (!catalogue) return std::nullopt;
  JsonValue* errors = catalogue->find("errors");
  if (errors == nullptr || !errors->is_array()) return std::nullopt;
  return std::move(*errors);
}

}  // namespace

const JsonValue* error_catalogue_entries() {
  // The text is built in, so its parse never changes: once is enough.
  static const std::optional<JsonValue> entries = parse_error_catalogue();
  // A failed parse is kept as well, so callers that once got null get null until the process ends.
  // The pointer refers to the static and needs no release.
  return entries ? &*entries : nullptr;
}

bool entry_member_equals(const JsonValue& entry, std::string_view key, const JsonValue& expected) {
  const JsonValue* found = entry.find(key);
  if (found == nullptr) return expected.is_null();
  return *found == expected;
}

std::optional<std::string> launch_code_for_reason(const JsonValue& entries, std::string_view reason) {
  if (!entries.is_array()) return std::nullopt;
  const JsonValue launch = "launch";
  const JsonValue wanted = std::string(reason);
  for (const JsonValue& entry : entries.elements()) {
    if (!entry_member_equals(entry, "category", launch) || !entry_member_equals(entry, "reason", wanted)) continue;
    const JsonValue* code = entry.find("code");
    // The first match decides: if its code is no text the search ends, whereas error_code_for goes
    // on to later entries.
    if (code == nullptr || !code->is_string()) return std::nullopt;
    return code->string();
  }
  return std::nullopt;
}

std::string error_code_for(std::string_view category, std::string_view reason) {
  // A settings backup is a file operation of the install; it has no entry of its own.
  if (category == "install" && reason == "settingsBackup") reason = "storage";
  if (const auto entries = error_catalogue_entries()) {
    const JsonValue wanted_category = std::string(category);
    const JsonValue wanted_reason = std::string(reason);
    for (const JsonValue& entry : entries->elements()) {
      if (!entry_member_equals(entry, "category", wanted_category) ||
          !entry_member_equals(entry, "reason", wanted_reason))
        continue;
      const JsonValue* code = entry.find("code");
      if (code != nullptr && code->is_string()) return code->string();
    }
  }
  return std::string(kStateUnavailableCode);
}

JsonValue error_entry_for(std::string_view code) {
  const auto entries = error_catalogue_entries();
  if (!entries) return JsonValue();
  const JsonValue wanted = std::string(code);
  const JsonValue fallback = std::string(kStateUnavailableCode);
  const JsonValue* fallback_entry = nullptr;
  for (const JsonValue& entry : entries->elements()) {
    if (entry_member_equals(entry, "code", wanted)) return entry;
    // The fallback entry is noted in passing, so one walk serves both. The loop must still go on,
    // because the wanted code may stand after it.
    if (fallback_entry == nullptr && entry_member_equals(entry, "code", fallback)) fallback_entry = &entry;
  }
  return fallback_entry != nullptr ? *fallback_entry : JsonValue();
}

}  // namespace zel::support_report

/*
 * Decides whether a report text is acceptable and writes report errors as JSON. report_validate
 * caps the size, parses the text and gives the value to document_valid, which goes through the
 * top-level fields, the code against the catalogue, and then the sections. Objects are first
 * tested with object_has_exact_keys, so the required members can be dereferenced afterwards
 * without a null test. Nothing is repaired: one mismatch refuses the whole report, with the same
 * InvalidReport whatever the cause.
 */
#include "support_report/report_document.h"

#include <algorithm>
#include <string>

#include "os/platform.h"
#include "records/date_time.h"
#include "records/launch_diagnostics.h"
#include "records/runtime_history.h"
#include "support_report/error_catalogue.h"

namespace zel::support_report {

using records::JsonValue;

std::string report_error_serialize(const ReportError& error) {
  std::string out = R"({"code":")";
  out.append(kReportErrorWords.to_string(error.code));
  out.push_back('"');
  // The wait is written as a bare number: 60 seconds adds ,"retryAfterSeconds":60 before the
  // closing brace.
  if (error.code == ReportErrorCode::DailyLimit) {
    out.append(R"(,"retryAfterSeconds":)").append(std::to_string(error.retry_after_seconds));
  }
  out.push_back('}');
  return out;
}

bool object_has_exact_keys(const JsonValue& value, std::initializer_list<std::string_view> required,
                           std::initializer_list<std::string_view> optional) {
  if (!value.is_object()) return false;
  for (std::string_view key : required)
    if (!value.contains(key)) return false;
  // The first loop finds missing keys, this one finds keys that neither list names. With required
  // a and optional b, {a} and {a, b} pass, while {b} and {a, c} fail. Values are not looked at, so
  // a null under a required key passes here.
  for (const auto& [key, _] : value.members()) {
    const auto named = [&key](std::string_view name) { return name == key; };
    if (std::none_of(required.begin(), required.end(), named) && std::none_of(optional.begin(), optional.end(), named))
      return false;
  }
  return true;
}

namespace {

// 9007199254740991, the largest integer up to which a double, and so a JavaScript number, tells
// all whole numbers apart.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxOverlayVersionChars = 64;

// Written without fraction or exponent, not negative, and within [low, high].
bool integer_within(const JsonValue& value, std::uint64_t low, std::uint64_t high) {
  // The kind is tested first, so unsigned_value is read from an unsigned number alone.
  return value.is_unsigned() && value.unsigned_value() >= low && value.unsigned_value() <= high;
}

bool is_one_of(const JsonValue& value, std::initializer_list<std::string_view> words) {
  return value.is_string() && std::find(words.begin(), words.end(), value.string()) != words.end();
}

bool is_dota_word(const JsonValue& value) {
  return is_one_of(value, {records::kDotaAbsent, records::kDotaRunning, records::kDotaUnavailable});
}

bool overlay_version_valid(const JsonValue& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.string();
  if (text.empty() || text.size() > kMaxOverlayVersionChars) return false;
  // Plain ASCII ranges keep the check independent of the locale, and make the byte count above
  // equal to the character count.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool manual_section_valid(const JsonValue& manual) {
  if (!object_has_exact_keys(manual, {"description", "runtime"})) return false;
  const JsonValue& runtime = *manual.find("runtime");
  // The key sets are compared on the JSON itself, so an extra key is refused whether or not the
  // typed reader below would accept it.
  if (!object_has_exact_keys(runtime, {"capturedAtMs", "dota", "overlay", "events"})) return false;
  const JsonValue& events = *runtime.find("events");
  if (!events.is_array()) return false;
  for (const JsonValue& event : events.elements())
    if (!object_has_exact_keys(event, {"atMs", "dota", "overlay"})) return false;
  const auto read = records::deserialize_manual_diagnostic_content(manual);
  return read && records::manual_diagnostic_valid(*read);
}

bool launch_section_valid(const JsonValue& launch, const JsonValue& entries) {
  if (!object_has_exact_keys(launch, {"reason", "originalCode", "exitCode", "originalDrained"}, {"diagnostic"}))
    return false;
  const JsonValue& reason = *launch.find("reason");
  const JsonValue& original_code = *launch.find("originalCode");
  const JsonValue launch_word = "launch";
  // Reason and code must stand in the same launch entry: a known reason with the code of another
  // entry is refused.
  const bool known = std::any_of(entries.elements().begin(), entries.elements().end(), [&](const JsonValue& entry) {
    return entry_member_equals(entry, "category", launch_word) && entry_member_equals(entry, "reason", reason) &&
           entry_member_equals(entry, "code", original_code);
  });
  if (!known) return false;
  // The diagnostic may be left out, but a null in its place is refused, because it is no object.
  if (const JsonValue* diagnostic = launch.find("diagnostic");
      diagnostic && !object_has_exact_keys(*diagnostic, {"attemptId", "stage", "cause", "elapsedMs"}))
    return false;
  // originalCode is added by the report and is no part of the launch failure record, so it is
  // taken out of a copy before the record's own reader checks the rest. The section itself stays
  // unchanged.
  JsonValue failure = launch;
  failure.erase("originalCode");
  return records::deserialize_app_launch_failure_content(failure).has_value();
}

bool install_section_valid(const JsonValue& install) {
  if (!object_has_exact_keys(install, {"reason", "releaseSequence", "jobGeneration", "receivedBytes", "expectedBytes"}))
    return false;
  if (!is_one_of(*install.find("reason"), {"disabled", "stale", "conflict", "verification", "storage",
                                              "recoveryFailed", "repairRequired", "unavailable"}))
    return false;
  // Sequence and generation count from 1, so 0 is refused; received bytes may be 0.
  if (!integer_within(*install.find("releaseSequence"), 1, kMaxSafeInteger)) return false;
  if (!integer_within(*install.find("jobGeneration"), 1, kMaxSafeInteger)) return false;
  const JsonValue& received = *install.find("receivedBytes");
  if (!integer_within(received, 0, kMaxSafeInteger)) return false;
  const JsonValue& expected = *install.find("expectedBytes");
  // A null expected size passes with any valid received count, though the key itself must be
  // there. With a number, 10 received of 10 passes and 10 of 5 is refused.
  if (expected.is_null()) return true;
  return integer_within(expected, 1, kMaxSafeInteger) && expected.unsigned_value() >= received.unsigned_value();
}

bool document_valid(const JsonValue& report) {
  if (!object_has_exact_keys(report, {"schemaVersion", "launcherVersion", "reportCreatedAt", "code"},
                             {"overlayVersion", "dota", "launch", "install", "manual"}))
    return false;
  // Equal bounds admit exactly one schema version, and still refuse a number written with a
  // fraction.
  if (!integer_within(*report.find("schemaVersion"), kReportSchemaVersion, kReportSchemaVersion)) return false;
  // A report naming another launcher version than the running one is refused, so a text kept
  // across an update no longer passes once the version differs.
  if (*report.find("launcherVersion") != JsonValue(os::kLauncherVersion)) return false;
  const JsonValue& created = *report.find("reportCreatedAt");
  if (!created.is_string() || !records::parse_date_time(created.string(), records::DateTimeForm::Rfc3339))
    return false;
  // Absent is fine, null is not: the pointer is set for a null member, and the check behind it
  // wants text. The same holds for dota below.
  if (const JsonValue* version = report.find("overlayVersion"); version && !overlay_version_valid(*version))
    return false;
  if (const JsonValue* dota = report.find("dota"); dota && !is_dota_word(*dota)) return false;

  // A catalogue that does not parse judges nothing: every report is refused.
  const auto entries = error_catalogue_entries();
  if (!entries) return false;

  const JsonValue& code = *report.find("code");
  const JsonValue* manual = report.find("manual");
  // The manual code and the manual section require each other. This code is not looked up, as the
  // catalogue has no entry for it; other codes must be found there and must come without the
  // section.
  if (code == JsonValue(kManualReportCode)) {
    if (!manual || !manual_section_valid(*manual)) return false;
  } else {
    if (manual) return false;
    const bool known = std::any_of(entries->elements().begin(), entries->elements().end(),
                                   [&](const JsonValue& entry) { return entry_member_equals(entry, "code", code); });
    if (!known) return false;
  }
  // Launch and install are judged by their own contents and may accompany either kind of code.
  if (const JsonValue* launch = report.find("launch"); launch && !launch_section_valid(*launch, *entries))
    return false;
  if (const JsonValue* install = report.find("install"); install && !install_section_valid(*install)) return false;
  return true;
}

}  // namespace

Result<JsonValue, ReportError> report_validate(std::string_view text) {
  // Tested before parsing, so the parser never works on an oversized text.
  if (text.size() > kMaxReportBytes) return unexpected(ReportErrorCode::InvalidReport);
  auto report = records::parse_json_value(text);
  if (!report || !document_valid(*report)) return unexpected(ReportErrorCode::InvalidReport);
  // The parsed value goes to the caller, which can keep it and need not parse the text again.
  return std::move(*report);
}

}  // namespace zel::support_report

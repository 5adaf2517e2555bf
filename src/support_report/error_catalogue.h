// The built-in error catalogue: every failure a user may have to tell the support team
// about, with its short code and its texts in Russian and English. The text is built in
// from data/error-catalogue.json, the same file the interface's catalogue is generated
// from, so both always hold the same entries in the same order. It is parsed once, on
// first use, and read only after that. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/json_value.h"

namespace zel::support_report {

// The code of a report the user wrote in their own words; no catalogue entry has it.
inline constexpr std::string_view kManualReportCode = "ZEL-REPORT-001";
// What a lookup that finds nothing falls back to.
inline constexpr std::string_view kStateUnavailableCode = "ZEL-STATE-001";

// The catalogue's JSON text, byte for byte as built in (UTF-8, one entry per line, CR LF).
std::string_view error_catalogue_text();

// The catalogue's `errors`, parsed on first use and kept for the life of the process;
// null when the text does not parse or its `errors` is not an array.
const records::JsonValue* error_catalogue_entries();

// An entry's member compared as a JSON value; a member the entry lacks (or an entry that
// is no object) counts as null.
bool entry_member_equals(const records::JsonValue& entry, std::string_view key, const records::JsonValue& expected);

// The code of the first entry of category "launch" whose reason is `reason`; none when
// no entry has it.
std::optional<std::string> launch_code_for_reason(const records::JsonValue& entries, std::string_view reason);

// The code shown for a failure of this category and reason. A settings backup failure of
// an install shows as a storage failure; a pair that no entry has shows ZEL-STATE-001.
std::string error_code_for(std::string_view category, std::string_view reason);
// The entry with this code, or that of ZEL-STATE-001 for a code that no entry has.
records::JsonValue error_entry_for(std::string_view code);

}  // namespace zel::support_report

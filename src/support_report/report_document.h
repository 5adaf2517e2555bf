// The problem report document and its check. The interface builds a report from an error
// card and the core builds the manual one; either is kept for the user's consent only when it
// passes report_validate, and is then sent exactly as the check handed it back. The check is
// strict: exact key sets, closed word lists, bounded texts and integers, and codes that must
// exist in the built-in error catalogue. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/result.h"
#include "records/json_value.h"
#include "support_report/report_error.h"

namespace zel::support_report {

// The largest report text, checked on the raw bytes before anything is parsed.
inline constexpr std::size_t kMaxReportBytes = 32'768;
inline constexpr std::uint64_t kReportSchemaVersion = 2;

// The parsed document, or InvalidReport whatever the fault.
Result<records::JsonValue, ReportError> report_validate(std::string_view text);

// True when `value` is an object that has every required key and no key outside the two
// lists.
bool object_has_exact_keys(const records::JsonValue& value, std::initializer_list<std::string_view> required,
                           std::initializer_list<std::string_view> optional = {});

}  // namespace zel::support_report

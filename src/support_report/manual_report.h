// The manual problem report: the user's own words wrapped in a complete report (the recent
// Dota 2 and overlay states, the installed overlay version, the last launch failure), written
// as the pretty text the user previews and checked like any other report. Pure functions; any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "records/json_value.h"
#include "records/launch_diagnostics.h"
#include "support_report/report_error.h"

namespace zel::support_report {

// The longest description, in UTF-8 bytes, that is worth assembling; the finer limit of 500
// characters is the report check's.
inline constexpr std::size_t kMaxManualDescriptionBytes = 2'000;

// UTC as RFC 3339 to the second, then "." and the fraction only when it is not zero (up to nine
// digits, trailing zeros dropped), then "Z". None outside the years 0 to 9999.
std::optional<std::string> report_time_text(Clock::SystemTime at);

// A report as the user previews it, with the value the report check gave for that text (the
// value the slot keeps, so the text is not checked a second time on the way there).
struct AssembledReport {
  std::string text;
  std::shared_ptr<const records::JsonValue> value;
};

// The report text: two-space indented JSON whose object keys stand in code-point order, with no
// line feed after the closing brace. InvalidReport when the assembled report fails the check
// (or the failure's reason has no launch entry in the catalogue); Unavailable when a part of it
// cannot be written.
Result<AssembledReport, ReportError> manual_report_assemble(std::string_view description,
                                                            const records::JsonValue& history,
                                                            const std::optional<std::string>& overlay_version,
                                                            const std::optional<records::AppLaunchFailure>& failure,
                                                            Clock::SystemTime now);

}  // namespace zel::support_report

/*
 * Builds a manual report from the user's description, the runtime history, the overlay version and
 * the last launch failure, then puts it through the common report check. The JSON value is
 * assembled first, written as indented text and parsed back by report_validate, so the value
 * returned beside the text was read from that very text. A part that cannot be written ends the
 * work with Unavailable.
 */
#include "support_report/manual_report.h"

#include <chrono>
#include <cstdio>

#include "os/platform.h"
#include "records/json_writer.h"
#include "support_report/error_catalogue.h"
#include "support_report/report_document.h"

namespace zel::support_report {

using records::JsonValue;

std::optional<std::string> report_time_text(Clock::SystemTime at) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  // Rounding down, not towards zero, keeps the time within the day from going negative: one second
  // before 1970 is day -1 at 23:59:59.
  const auto day = floor<days>(since_epoch);
  const year_month_day date{sys_days{day}};
  const int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) return std::nullopt;
  const auto in_day = since_epoch - day;
  const auto second = floor<seconds>(in_day);
  const hh_mm_ss<seconds> clock_time{second};
  const auto fraction = static_cast<std::uint32_t>((in_day - second).count());

  char text[40];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             static_cast<int>(clock_time.hours().count()),
                             static_cast<int>(clock_time.minutes().count()),
                             static_cast<int>(clock_time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(length));
  if (fraction != 0) {
    // Padding to nine digits keeps the place values before the zeros are trimmed: 5000000 ns gives
    // .005000000, then .005. A nonzero fraction has a digit that stops the trimming before the
    // point.
    length = std::snprintf(text, sizeof text, ".%09u", fraction);
    std::string digits(text, static_cast<std::size_t>(length));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

Result<AssembledReport, ReportError> manual_report_assemble(std::string_view description, const JsonValue& history,
                                                            const std::optional<std::string>& overlay_version,
                                                            const std::optional<records::AppLaunchFailure>& failure,
                                                            Clock::SystemTime now) {
  const auto created = report_time_text(now);
  if (!created) return unexpected(ReportErrorCode::Unavailable);

  const JsonValue* dota = history.find("dota");
  // A history without dota puts a null under that key, and report_validate then refuses the
  // report: the key may be absent, but not null.
  JsonValue report = JsonValue::object({
      {"schemaVersion", kReportSchemaVersion},
      {"launcherVersion", os::kLauncherVersion},
      {"reportCreatedAt", *created},
      {"code", kManualReportCode},
      {"dota", dota != nullptr ? *dota : JsonValue()},
      {"manual", JsonValue::object({{"description", description}, {"runtime", history}})},
  });
  if (overlay_version) report.set("overlayVersion", *overlay_version);
  if (failure) {
    auto launch = records::app_launch_failure_to_value(*failure);
    if (!launch) return unexpected(ReportErrorCode::Unavailable);
    const auto entries = error_catalogue_entries();
    if (!entries) return unexpected(ReportErrorCode::Unavailable);
    // The code must come from an entry with this very reason, since launch_section_valid looks for
    // one entry that holds both.
    const auto code = launch_code_for_reason(*entries, records::kAppLaunchReasonWords.to_string(failure->reason));
    if (!code) return unexpected(ReportErrorCode::InvalidReport);
    launch->set("originalCode", *code);
    report.set("launch", std::move(*launch));
  }

  // A parsed value writes every object's keys in ascending byte order, which for UTF-8 keys
  // is code-point order.
  records::JsonWriter writer(records::JsonWriter::Style::Indented);
  writer.value(report);
  auto text = std::move(writer).take_text();
  if (!text) return unexpected(ReportErrorCode::Unavailable);
  // The size cap is thereby applied to the indented text, whitespace included.
  auto checked = report_validate(*text);
  if (!checked) return unexpected(checked.error());
  return AssembledReport{std::move(*text), std::make_shared<const JsonValue>(std::move(*checked))};
}

}  // namespace zel::support_report

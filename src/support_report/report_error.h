// How a problem-report command fails: one closed list of codes, answered to the interface as
// {"code":"<word>"}, the daily limit adding the seconds until reports may be sent again.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/enum_table.h"

namespace zel::support_report {

enum class ReportErrorCode {
  AuthRequired,
  Stale,
  Unavailable,
  InvalidReport,
  Conflict,
  RateLimited,
  DailyLimit,
  UnknownOutcome,
};

inline constexpr EnumTable<ReportErrorCode, 8> kReportErrorWords{{{
    {ReportErrorCode::AuthRequired, "authRequired"},
    {ReportErrorCode::Stale, "stale"},
    {ReportErrorCode::Unavailable, "unavailable"},
    {ReportErrorCode::InvalidReport, "invalidReport"},
    {ReportErrorCode::Conflict, "conflict"},
    {ReportErrorCode::RateLimited, "rateLimited"},
    {ReportErrorCode::DailyLimit, "dailyLimit"},
    {ReportErrorCode::UnknownOutcome, "unknownOutcome"},
}}};

struct ReportError {
  ReportError(ReportErrorCode code) : code(code) {}  // NOLINT: a code is an error
  static ReportError daily_limit(std::uint32_t retry_after_seconds) {
    ReportError error(ReportErrorCode::DailyLimit);
    error.retry_after_seconds = retry_after_seconds;
    return error;
  }

  ReportErrorCode code;
  std::uint32_t retry_after_seconds = 0;  // DailyLimit only: 1 to 86,400
  friend bool operator==(const ReportError&, const ReportError&) = default;
};

// {"code":"stale"}, or {"code":"dailyLimit","retryAfterSeconds":3600}.
std::string report_error_serialize(const ReportError& error);

}  // namespace zel::support_report

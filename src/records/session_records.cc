/*
 * Reads three kinds of reply body through the field layouts defined here, then offers two further
 * tests on what was read. A read settles the shape of a record and that session tokens are not
 * empty; the meaning of an error envelope or a ticket id is judged only when a caller asks
 * report_daily_limit_details or report_ticket_id_check.
 */
#include "records/session_records.h"

#include "records/json_record.h"
#include "records/json_value.h"
#include "records/uuid_text.h"

namespace zel::records {
namespace {

// Attached to both token fields in the session layout, so an empty token fails the read itself.
// The error text names no token content.
RecordResult<void> check_token(const SecureString& token) {
  if (token.empty()) return unexpected(RecordError{RecordErrorKind::InvalidValue, "empty session token"});
  return {};
}

}  // namespace

constexpr auto json_layout(std::type_identity<LauncherSession>) {
  return objects_only(record_layout<LauncherSession>(
      "struct LauncherSession", field("accessExpiresAt", &LauncherSession::access_expires_at),
      checked_field("accessToken", &LauncherSession::access_token, &check_token),
      field("refreshExpiresAt", &LauncherSession::refresh_expires_at),
      checked_field("refreshToken", &LauncherSession::refresh_token, &check_token)));
}

constexpr auto json_layout(std::type_identity<ApiErrorEnvelope>) {
  return objects_only(record_layout<ApiErrorEnvelope>("struct ApiErrorEnvelope", field("code", &ApiErrorEnvelope::code),
                                                      optional_field("details", &ApiErrorEnvelope::details),
                                                      field("messageKey", &ApiErrorEnvelope::message_key),
                                                      field("requestId", &ApiErrorEnvelope::request_id)));
}

// Not wrapped in objects_only, unlike the two layouts above.
constexpr auto json_layout(std::type_identity<ReportReceipt>) {
  return record_layout<ReportReceipt>("struct ReportReceipt", field("ticketId", &ReportReceipt::ticket_id));
}

RecordResult<LauncherSession> deserialize_launcher_session(std::string_view body) {
  return read_json_text<LauncherSession>(body);
}

RecordResult<ApiErrorEnvelope> deserialize_api_error_envelope(std::string_view body) {
  return read_json_text<ApiErrorEnvelope>(body);
}

RecordResult<ReportReceipt> deserialize_report_receipt(std::string_view body) {
  return read_json_text<ReportReceipt>(body);
}

std::optional<std::uint32_t> report_daily_limit_details(const ApiErrorEnvelope& envelope) {
  constexpr std::uint64_t kLimit = 10;
  constexpr std::uint64_t kWindowSeconds = 86'400;
  if (envelope.code != "rate_limited" || envelope.message_key != "errors.support.reportDailyLimit") return std::nullopt;
  if (!envelope.details) return std::nullopt;
  const JsonValue& details = *envelope.details;
  // Exactly three members, and the three lookups below use different keys, so an envelope with an
  // additional member is not taken for the daily limit.
  if (!details.is_object() || details.size() != 3) return std::nullopt;
  // A whole number written with a fraction or exponent is not the integer the platform sends.
  auto integer = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const JsonValue* member = details.find(key);
    if (member == nullptr || !member->is_unsigned()) return std::nullopt;
    return member->unsigned_value();
  };
  // A missing or non-integer member gives an empty optional, which compares unequal to the
  // constant and so is refused here too.
  if (integer("limit") != kLimit || integer("windowSeconds") != kWindowSeconds) return std::nullopt;
  const std::optional<std::uint64_t> retry_after = integer("retryAfterSeconds");
  // The wait must lie within the window, 1 to 86400 seconds, which also makes the narrowing to 32
  // bits lossless. A limit of 10, a window of 86400 and a retry of 3600 return 3600; a retry of 0
  // returns none.
  if (!retry_after || *retry_after < 1 || *retry_after > kWindowSeconds) return std::nullopt;
  return static_cast<std::uint32_t>(*retry_after);
}

bool report_ticket_id_check(const ReportReceipt& receipt) {
  return canonical_uuid_parse(receipt.ticket_id).has_value();
}

}  // namespace zel::records

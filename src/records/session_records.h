// Replies of the platform that the launcher reads and never writes: the session of a
// sign-in or refresh, the error envelope of a refused request and the receipt of a sent
// problem report, with the checks that decide what a reply means. The platform answers
// sessions and error envelopes as objects only. Session tokens go from the reply text
// (which the caller holds in wiping storage) straight into wiping storage; a failed read
// wipes whatever token it had already taken. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/secure_buffer.h"
#include "records/json_value.h"

namespace zel::records {

// The body of a successful sign-in or session refresh. The expiry texts are read as
// they come; the session reply checks them as date-times.
struct LauncherSession {
  std::string access_expires_at;
  SecureString access_token;  // never empty
  std::string refresh_expires_at;
  SecureString refresh_token;  // never empty
};

// The body of a reply with an unexpected status.
struct ApiErrorEnvelope {
  std::string code;
  std::optional<JsonValue> details;  // absent and null are both none
  std::string message_key;
  std::string request_id;
  friend bool operator==(const ApiErrorEnvelope&, const ApiErrorEnvelope&) = default;
};

// The body of the reply to a sent problem report.
struct ReportReceipt {
  std::string ticket_id;
  friend bool operator==(const ReportReceipt&, const ReportReceipt&) = default;
};

// Each reads one whole reply body; only white space may follow the record.
RecordResult<LauncherSession> deserialize_launcher_session(std::string_view body);
RecordResult<ApiErrorEnvelope> deserialize_api_error_envelope(std::string_view body);
RecordResult<ReportReceipt> deserialize_report_receipt(std::string_view body);

// For a problem report the platform refused as too many: the seconds until another may
// be sent, when the envelope is exactly the daily limit of reports; none for any other
// envelope, which then counts as a plain rate limit.
std::optional<std::uint32_t> report_daily_limit_details(const ApiErrorEnvelope& envelope);

// Whether a receipt names a ticket: a UUID other than the nil one, written exactly in
// its canonical 36-character lower-case form.
bool report_ticket_id_check(const ReportReceipt& receipt);

}  // namespace zel::records

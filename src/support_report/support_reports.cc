#include "support_report/support_reports.h"

#include "auth/auth_service.h"
#include "auth/authorized_session.h"
#include "os/random.h"
#include "platform/client/platform_client.h"
#include "records/session_records.h"
#include "storage/random_id.h"
#include "support_report/report_document.h"

namespace zel::support_report {

using platform::PlatformError;
using platform::PlatformErrorKind;
using records::JsonValue;

RandomFill system_random() {
  return [](std::span<std::uint8_t> buffer) { return os::fill_random(buffer).has_value(); };
}

SupportReports::SupportReports(const Clock& clock, RandomFill random) : clock_(clock), random_(std::move(random)) {}

SupportReports::Hold SupportReports::hold() { return Hold(this, permit_.acquire()); }

Result<records::Uuid, ReportError> report_request_id_new(const Clock& clock, const RandomFill& random) {
  records::Uuid id{};
  if (!random || !random(id)) return unexpected(ReportErrorCode::Unavailable);
  const std::int64_t ms = clock.unix_ms();
  if (ms < 0 || static_cast<std::uint64_t>(ms) >= (std::uint64_t{1} << 48)) {
    return unexpected(ReportErrorCode::Unavailable);
  }
  const auto time = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 6; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time >> (8 * (5 - i)));
  id[6] = static_cast<std::uint8_t>(0x70 | (id[6] & 0x0F));
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

namespace {

// A report still waits for consent while its session is the current one and it is at most
// 1,200 s old; exactly 1,200 s still counts.
bool still_current(const PreparedReport& prepared, const auth::AuthService& auth, const Clock& clock) {
  return auth.generation().current(prepared.session_generation) &&
         clock.steady_now() - prepared.prepared_at <= kPreparedReportLifetime;
}

ReportError report_error_from_platform(const PlatformError& error) {
  switch (error.kind) {
    case PlatformErrorKind::UnexpectedStatus:
      switch (error.status) {
        case 400:
          return ReportErrorCode::InvalidReport;
        case 401:
        case 403:
          return ReportErrorCode::AuthRequired;
        case 409:
          return ReportErrorCode::Conflict;
        case 429:
          if (error.envelope) {
            if (const auto seconds = records::report_daily_limit_details(*error.envelope))
              return ReportError::daily_limit(*seconds);
          }
          return ReportErrorCode::RateLimited;
        default:
          return ReportErrorCode::UnknownOutcome;
      }
    case PlatformErrorKind::Connection:
      // Nothing reached the platform.
      return ReportErrorCode::Unavailable;
    case PlatformErrorKind::InvalidOrigin:
    case PlatformErrorKind::InsecureOrigin:
    case PlatformErrorKind::InvalidRequest:
    case PlatformErrorKind::Transport:
    case PlatformErrorKind::ResponseTooLarge:
    case PlatformErrorKind::InvalidResponse:
      return ReportErrorCode::UnknownOutcome;
  }
  return ReportErrorCode::UnknownOutcome;
}

// The one request of a send, on the client that never repeats a request: the platform must not
// file one report twice. The reply body stays in the client's wiping buffer.
Result<std::string, PlatformError> post_report(const platform::PlatformClient& client, const JsonValue& report,
                                               std::string_view request_id, const SecureString& access_token,
                                               std::stop_token stop) {
  auto started = client.start(platform::HttpMethod::Post, platform::Client::ApiNoRetry,
                              {"v1", "launcher", "support-reports"});
  if (!started) return unexpected(std::move(started).error());
  auto with_body = [&] {
    const JsonValue body = JsonValue::object({{"report", report}, {"requestId", request_id}});
    return platform::platform_json_body(std::move(*started), body);
  }();
  if (!with_body) return unexpected(std::move(with_body).error());
  auto ready = platform::platform_bearer(std::move(*with_body), access_token.bytes().span());
  if (!ready) return unexpected(std::move(ready).error());

  auto response = client.send(std::move(*ready), platform::SendFailures::Classified, std::move(stop));
  if (!response) return unexpected(std::move(response).error());
  if (response->status != 200) {
    return unexpected(
        platform::platform_error_from_response(response->status, response->is_json, response->body.bytes()));
  }
  if (!response->is_json) return unexpected(PlatformErrorKind::InvalidResponse);
  auto receipt = records::deserialize_report_receipt(response->body.text());
  if (!receipt || !records::report_ticket_id_check(*receipt)) return unexpected(PlatformErrorKind::InvalidResponse);
  return std::move(receipt->ticket_id);
}

}  // namespace

Result<std::string, ReportError> report_prepare(SupportReports& reports, const auth::AuthService& auth,
                                                std::string_view text, std::stop_token stop) {
  auto report = report_validate(text);
  if (!report) return unexpected(report.error());
  return report_prepare_checked(reports, auth, std::make_shared<const JsonValue>(std::move(*report)),
                                std::move(stop));
}

Result<std::string, ReportError> report_prepare_checked(SupportReports& reports, const auth::AuthService& auth,
                                                        std::shared_ptr<const JsonValue> report,
                                                        std::stop_token stop) {
  const auto probe = auth::auth_session_probe(auth, std::move(stop));
  if (!probe) {
    return unexpected(probe.error() == auth::ProbeRefusal::NotSignedIn ? ReportErrorCode::AuthRequired
                                                                       : ReportErrorCode::Stale);
  }
  const std::uint64_t g = *probe;
  const auto request_id = report_request_id_new(reports.clock(), reports.random());
  if (!request_id) return unexpected(request_id.error());

  const SupportReports::Hold hold = reports.hold();
  // A sign-in or sign-out since the probe: the report would belong to a superseded session.
  if (!auth.generation().current(g)) return unexpected(ReportErrorCode::Stale);
  std::optional<PreparedReport>& slot = hold.slot();
  if (slot && !slot->ticket_id && still_current(*slot, auth, reports.clock())) {
    return unexpected(ReportErrorCode::Conflict);
  }
  slot = PreparedReport{std::move(report), *request_id, reports.clock().steady_now(), g, std::nullopt};
  return storage::uuid_text(*request_id);
}

void report_cancel(SupportReports& reports, std::string_view request_id) {
  const SupportReports::Hold hold = reports.hold();
  std::optional<PreparedReport>& slot = hold.slot();
  if (slot && storage::uuid_text(slot->request_id) == request_id) slot.reset();
}

// In this order: the permit; the request id must name the slot's report (stale for an empty
// slot, conflict for another report or another notation of its id); a report too old or of
// another session is dropped (stale); a sent report answers its ticket again; then, under the
// session lock, the session must still be the report's and signed in, the token fresh, and the
// one request goes out. Its answer counts only while the session is still the report's.
Result<std::string, ReportError> report_send(SupportReports& reports, const auth::AuthService& auth,
                                             std::string_view request_id, std::stop_token stop) {
  const SupportReports::Hold hold = reports.hold();
  std::optional<PreparedReport>& slot = hold.slot();
  if (!slot) return unexpected(ReportErrorCode::Stale);
  if (storage::uuid_text(slot->request_id) != request_id) return unexpected(ReportErrorCode::Conflict);
  if (!still_current(*slot, auth, reports.clock())) {
    slot.reset();
    return unexpected(ReportErrorCode::Stale);
  }
  if (slot->ticket_id) return *slot->ticket_id;

  const std::uint64_t g = slot->session_generation;
  const auth::SessionGeneration& generation = auth.generation();
  Result<std::string, PlatformError> sent = unexpected(PlatformErrorKind::InvalidRequest);
  {
    auto state_hold = auth.lock_state(stop);
    // Only a stop request ends that wait: the call was abandoned.
    if (!state_hold) return unexpected(ReportErrorCode::Stale);
    auth::AuthState& state = **state_hold;
    if (!generation.current(g) || !state.session_generation || !state.holds_session_of(g)) {
      return unexpected(ReportErrorCode::Stale);
    }
    if (!auth::is_signed_in(state.status)) return unexpected(ReportErrorCode::AuthRequired);
    if (auto authorized = auth::authorized_session(auth, state, stop); !authorized) {
      return unexpected(authorized.error() == auth::LauncherAuthStatus::Unavailable ? ReportErrorCode::Unavailable
                                                                                    : ReportErrorCode::AuthRequired);
    }
    if (!generation.current(g)) return unexpected(ReportErrorCode::Stale);
    if (!state.access_token) return unexpected(ReportErrorCode::AuthRequired);
    sent = post_report(auth.platform(), *slot->report, request_id, *state.access_token, std::move(stop));
    // A sign-out during the request moved the generation on: whatever came back belongs to a
    // session that is gone, a ticket included.
    if (!generation.current(g)) return unexpected(ReportErrorCode::Stale);
  }
  if (!sent) return unexpected(report_error_from_platform(sent.error()));
  slot->ticket_id = *sent;
  return std::move(*sent);
}

}  // namespace zel::support_report

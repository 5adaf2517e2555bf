/*
 * Puts the window and sign-in checks in front of the report operations and turns their results
 * into JSON answers. Prepare, send and cancel hand over to one operation each. The manual command
 * gathers the overlay version, the history and the last launch failure, lets
 * manual_report_assemble build and check the report, and passes the checked value to
 * report_prepare_checked. It reads the session generation at the start and compares it twice
 * later, so that a session ending during this work makes the answer Stale.
 */
#include "support_report/report_commands.h"

#include "auth/auth_service.h"
#include "auth/authorized_session.h"
#include "auth/sign_in_commands.h"
#include "process/lifecycle.h"
#include "records/json_writer.h"
#include "records/parsed_value.h"
#include "support_report/manual_report.h"

namespace zel::support_report {

namespace {

// Also takes a bare ReportErrorCode, which converts to a ReportError.
ReportAnswer failed(const ReportError& error) { return {false, report_error_serialize(error)}; }

// A compact object of text members, in the order given.
std::string text_record(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  records::JsonWriter writer;
  writer.begin_object();
  for (const auto& [key, text] : members) {
    writer.key(key);
    writer.string(text);
  }
  writer.end_object();
  return std::move(writer).take_text().value_or(std::string());
}

bool from_launcher(std::string_view window_label) { return window_label == auth::kLauncherWindowLabel; }

}  // namespace

ReportAnswer launcher_prepare_support_report(std::string_view window_label,
                                             const std::shared_ptr<auth::AuthService>& auth, SupportReports& reports,
                                             std::string_view report, std::stop_token stop) {
  // The null test has to come before the service is dereferenced below; a launcher without the
  // service answers as if nobody were signed in.
  if (!from_launcher(window_label) || !auth) return failed(ReportErrorCode::AuthRequired);
  const auto request_id = report_prepare(reports, *auth, report, std::move(stop));
  if (!request_id) return failed(request_id.error());
  return {true, text_record({{"requestId", *request_id}})};
}

ReportAnswer launcher_cancel_support_report(std::string_view window_label, SupportReports& reports,
                                            std::string_view request_id) {
  // Cancelling needs no sign-in service, so a prepared report can be dropped without one.
  if (!from_launcher(window_label)) return failed(ReportErrorCode::AuthRequired);
  report_cancel(reports, request_id);
  return {true, "null"};
}

ReportAnswer launcher_send_support_report(std::string_view window_label,
                                          const std::shared_ptr<auth::AuthService>& auth, SupportReports& reports,
                                          std::string_view request_id, std::stop_token stop) {
  if (!from_launcher(window_label) || !auth) return failed(ReportErrorCode::AuthRequired);
  const auto ticket_id = report_send(reports, *auth, request_id, std::move(stop));
  if (!ticket_id) return failed(ticket_id.error());
  return {true, text_record({{"ticketId", *ticket_id}})};
}

Result<std::string, ReportError> manual_report_keep_if_current(SupportReports& reports,
                                                               const auth::AuthService& auth, std::uint64_t g,
                                                               std::string request_id) {
  // Runs once the report is prepared, so a session that ended at any moment up to this comparison
  // is noticed, and the report made under it does not stay behind.
  if (auth.generation().current(g)) return request_id;
  report_cancel(reports, request_id);
  return unexpected(ReportErrorCode::Stale);
}

ReportAnswer launcher_prepare_manual_support_report(std::string_view window_label,
                                                    const std::shared_ptr<auth::AuthService>& auth,
                                                    SupportReports& reports, process::LifecycleService& lifecycle,
                                                    const InstalledVersionRead& installed_version,
                                                    std::string_view description, std::stop_token stop) {
  if (!from_launcher(window_label) || !auth) return failed(ReportErrorCode::AuthRequired);
  // Cheap and before the session is asked: a text this long can never pass.
  if (description.size() > kMaxManualDescriptionBytes) return failed(ReportErrorCode::InvalidReport);
  // The stop token is copied here because report_prepare_checked still needs it at the end, where
  // it is moved.
  const auto probe = auth::auth_session_probe(*auth, stop);
  if (!probe) {
    return failed(probe.error() == auth::ProbeRefusal::NotSignedIn ? ReportErrorCode::AuthRequired
                                                                   : ReportErrorCode::Stale);
  }
  // Taken before the version, the history and the snapshot are read, so that a session change
  // during those reads shows in the later comparisons.
  const std::uint64_t g = *probe;

  const auto version = installed_version ? installed_version() : Result<std::optional<std::string>, SyncError>();
  // An error of the read itself stops the command. A read that succeeds with no version means
  // nothing is installed, and the report is then made without that member.
  if (!version) return failed(ReportErrorCode::Unavailable);
  // The history and the snapshot are taken one after the other, not as one view.
  const records::JsonValue history = lifecycle.runtime_history_value();
  const std::optional<records::AppLaunchFailure> failure = lifecycle.lifecycle_snapshot().last_launch_failure;

  auto assembled = manual_report_assemble(description, history, *version, failure, reports.clock().system_now());
  if (!assembled) return failed(assembled.error());
  // Spares the prepare step when the session is already gone. It cannot replace the second
  // comparison, as the session may still end while report_prepare_checked runs.
  if (!auth->generation().current(g)) return failed(ReportErrorCode::Stale);

  // The value alone is moved out; the text stays in assembled for the answer below.
  auto request_id = report_prepare_checked(reports, *auth, std::move(assembled->value), std::move(stop));
  if (!request_id) return failed(request_id.error());
  auto kept = manual_report_keep_if_current(reports, *auth, g, std::move(*request_id));
  if (!kept) return failed(kept.error());
  return {true, text_record({{"requestId", *kept}, {"report", assembled->text}})};
}

}  // namespace zel::support_report

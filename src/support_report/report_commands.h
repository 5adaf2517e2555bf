// The four problem-report commands as the interface calls them: each checks its caller (only
// the window "launcher" of a launcher with its sign-in service), runs the report operation and
// answers JSON text, a success or the {"code": ...} error. They block the calling async worker
// while they wait for the permit, the session or the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sync_error.h"
#include "support_report/support_reports.h"

namespace zel::process {
class LifecycleService;
}

namespace zel::support_report {

struct ReportAnswer {
  bool ok = false;
  std::string json;
};

// {"requestId":"…"}
ReportAnswer launcher_prepare_support_report(std::string_view window_label,
                                             const std::shared_ptr<auth::AuthService>& auth, SupportReports& reports,
                                             std::string_view report, std::stop_token stop = {});

// null
ReportAnswer launcher_cancel_support_report(std::string_view window_label, SupportReports& reports,
                                            std::string_view request_id);

// {"ticketId":"…"}
ReportAnswer launcher_send_support_report(std::string_view window_label,
                                          const std::shared_ptr<auth::AuthService>& auth, SupportReports& reports,
                                          std::string_view request_id, std::stop_token stop = {});

// The installed overlay version (none when nothing is installed), read on the blocking pool;
// an error when that read could not finish (it panicked or was cancelled).
using InstalledVersionRead = std::function<Result<std::optional<std::string>, SyncError>()>;

// {"requestId":"…","report":"…"}: the manual report prepared for consent, with its text. The
// session is compared after the report is assembled and again after it is prepared; a report
// prepared for a session that ended meanwhile is taken out of the slot again (stale).
ReportAnswer launcher_prepare_manual_support_report(std::string_view window_label,
                                                    const std::shared_ptr<auth::AuthService>& auth,
                                                    SupportReports& reports, process::LifecycleService& lifecycle,
                                                    const InstalledVersionRead& installed_version,
                                                    std::string_view description, std::stop_token stop = {});

// The last step of the manual prepare: the request id of the report just prepared under session
// generation g, or Stale, with that report cancelled again, when g is no longer current.
Result<std::string, ReportError> manual_report_keep_if_current(SupportReports& reports,
                                                               const auth::AuthService& auth, std::uint64_t g,
                                                               std::string request_id);

}  // namespace zel::support_report

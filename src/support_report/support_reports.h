// The prepared problem report: a report the user is looking at and may agree to send. One
// SupportReports per process holds at most one, in memory only, under a request id the
// interface names it by; preparing, cancelling and sending each take the one permit before
// they read or change the slot, so they are strictly one after another. A report belongs to
// the sign-in session it was prepared under and lives 1,200 s; a sent one keeps its ticket id,
// so sending it again answers the same ticket without a second request.
//
// Threading: every function here blocks the calling thread (an async worker) while it waits for
// the permit, the session lock or the platform. Lock order: the permit, then the session lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/fifo_lock.h"
#include "core/result.h"
#include "records/json_value.h"
#include "records/uuid_text.h"
#include "support_report/report_error.h"

namespace zel::auth {
class AuthService;
}

namespace zel::support_report {

// How long a prepared report may wait for the user's consent, on the monotonic clock.
inline constexpr std::chrono::seconds kPreparedReportLifetime{1200};

struct PreparedReport {
  // The document as the check handed it back; sent unchanged. Shared, so that the slot's
  // header stays free of the JSON library.
  std::shared_ptr<const records::JsonValue> report;
  records::Uuid request_id{};
  Clock::SteadyTime prepared_at;
  std::uint64_t session_generation = 0;
  std::optional<std::string> ticket_id;  // set once the platform took the report
};

// Fills the buffer with random bytes; false when the generator fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
RandomFill system_random();

class SupportReports {
 public:
  explicit SupportReports(const Clock& clock, RandomFill random = system_random());
  SupportReports(const SupportReports&) = delete;
  SupportReports& operator=(const SupportReports&) = delete;

  // Holding the permit: the only way to the slot. Releases the permit when it goes.
  class Hold {
   public:
    std::optional<PreparedReport>& slot() const { return reports_->slot_; }

   private:
    friend class SupportReports;
    Hold(SupportReports* reports, FifoLock::Permit permit) : reports_(reports), permit_(std::move(permit)) {}
    SupportReports* reports_;
    FifoLock::Permit permit_;
  };

  // Waits in line for the permit, as long as it takes.
  Hold hold();
  // How many callers wait for the permit (for tests).
  std::size_t waiting() const { return permit_.waiting(); }

  const Clock& clock() const { return clock_; }
  const RandomFill& random() const { return random_; }

 private:
  const Clock& clock_;
  RandomFill random_;
  FifoLock permit_;
  std::optional<PreparedReport> slot_;
};

// A version 7 UUID: the wall time in milliseconds, then random bits. Unavailable when the
// generator fails or the clock lies before 1970 or past what 48 bits hold.
Result<records::Uuid, ReportError> report_request_id_new(const Clock& clock, const RandomFill& random);

// Checks the text (InvalidReport), confirms a signed-in session (AuthRequired, Stale) and keeps
// the report under a new request id, answered as its lower-case text. Conflict while an unsent
// report of the current session, at most 1,200 s old, holds the slot; any other content of the
// slot is replaced. A failure leaves the slot as it was.
Result<std::string, ReportError> report_prepare(SupportReports& reports, const auth::AuthService& auth,
                                                std::string_view text, std::stop_token stop = {});
// The same for a report report_validate has already passed: from the session onwards.
Result<std::string, ReportError> report_prepare_checked(SupportReports& reports, const auth::AuthService& auth,
                                                        std::shared_ptr<const records::JsonValue> report,
                                                        std::stop_token stop = {});

// Empties the slot when it holds the report of exactly this request id text (lower-case, with
// hyphens); any other text changes nothing.
void report_cancel(SupportReports& reports, std::string_view request_id);

// Sends the prepared report of this request id once and answers the platform's ticket id. See
// support_reports.cc for the order of the checks and the meaning of each error.
Result<std::string, ReportError> report_send(SupportReports& reports, const auth::AuthService& auth,
                                             std::string_view request_id, std::stop_token stop = {});

}  // namespace zel::support_report

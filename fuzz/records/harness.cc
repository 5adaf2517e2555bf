// Every record reader that takes a whole JSON text from outside the process: the first byte of
// the input picks the reader, the rest is the text. The readers share the strict JSON reader
// and the record layout engine, so one search over all of them spreads what it learns about
// JSON across every record.
#include <array>
#include <string_view>

#include "fuzz_target.h"
#include "records/catalog_records.h"
#include "records/command_requests.h"
#include "records/install_state.h"
#include "records/installed_identity.h"
#include "records/json_document.h"
#include "records/json_record.h"
#include "records/launch_diagnostics.h"
#include "records/parsed_value.h"
#include "records/recovery_response.h"
#include "records/release_records.h"
#include "records/runtime_history.h"
#include "records/session_records.h"
#include "records/settings_snapshot.h"
#include "records/transaction_records.h"
#include "records/workspace_records.h"

namespace {

namespace r = zel::records;

template <auto Read>
bool reads(std::string_view text) {
  return Read(text).has_value();
}

// A record that arrives as a parsed value first (runtime history, diagnostics, command requests).
template <class Content>
bool through_value(std::string_view text, const Content& content) {
  auto value = r::read_json_text<r::JsonValue>(text);
  return value && content(*value).has_value();
}

using Reader = bool (*)(std::string_view);

constexpr std::array<Reader, 27> kReaders = {
    &reads<r::deserialize_raw_catalog>,
    &reads<r::deserialize_product_library>,
    &reads<r::read_product_library>,
    &reads<r::deserialize_persisted_install>,
    &reads<r::deserialize_accepted_sequence>,
    &reads<r::deserialize_root_fence>,
    &reads<r::deserialize_installed_identity>,
    &reads<r::deserialize_document>,
    &reads<r::deserialize_release_manifest>,
    &reads<r::parse_release_manifest>,
    &reads<r::deserialize_launcher_session>,
    &reads<r::deserialize_api_error_envelope>,
    &reads<r::deserialize_report_receipt>,
    &reads<r::deserialize_backups>,
    &reads<r::deserialize_snapshot>,
    &reads<r::deserialize_transaction>,
    &reads<r::deserialize_repair_intent>,
    &reads<r::deserialize_update_journal_record>,
    &reads<r::read_json_text<r::ProfileResponse>>,
    &reads<r::read_json_text<r::TicketListResponse>>,
    &reads<r::read_json_text<r::TicketReadResponse>>,
    &reads<r::read_json_text<r::IssueReadResponse>>,
    &reads<r::read_json_text<r::TicketChangeResponse>>,
    [](std::string_view t) { return through_value(t, r::deserialize_runtime_history_content); },
    [](std::string_view t) { return through_value(t, r::deserialize_manual_diagnostic_content); },
    [](std::string_view t) { return through_value(t, r::deserialize_app_launch_failure_content); },
    [](std::string_view t) {
      auto document = r::JsonDocument::parse(t);
      return document && r::read_wire_request(document->root()).has_value();
    },
};

}  // namespace

ZEL_FUZZ_TARGET("records", 65'536) {
  if (input.empty()) return zel::fuzz::Verdict::Refused;
  const Reader read = kReaders[input[0] % kReaders.size()];
  const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  return read(text) ? zel::fuzz::Verdict::Accepted : zel::fuzz::Verdict::Refused;
}

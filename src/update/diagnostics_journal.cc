/*
 * Keeps the journal by rewriting it whole: the stored events are read back, the new ones go to the
 * end, the oldest fall out until both limits hold, and the result replaces the file in one atomic
 * write. The single-event form stamps the time from the store's clock and goes through the same
 * append. Callers get no result, so a step that records has nothing to handle.
 */
#include "update/diagnostics_journal.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <vector>

#include "core/poisonable_mutex.h"
#include "records/json_writer.h"
#include "storage/atomic_file.h"
#include "update/managed_root_store.h"

namespace zel::update {
namespace {

// The bool carries no meaning; only the lock and its poisoned state are used.
PoisonableMutex<bool>& journal_lock() {
  static PoisonableMutex<bool> lock(false);
  return lock;
}

std::vector<records::DiagnosticEvent> kept_events(os::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = storage::read_owner_only_file(fs, path, kDiagnosticsMaxBytes);
  if (!bytes || !*bytes) return {};
  auto document = records::deserialize_document(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  // Another version is dropped whole, because document_text would write its events back labelled
  // as version 1.
  if (!document || document->schema_version != 1 || document->events.size() > kDiagnosticsMaxEvents) return {};
  return std::move(document->events);
}

records::RecordResult<std::string> document_text(const std::deque<records::DiagnosticEvent>& events) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("schemaVersion");
  writer.unsigned_integer(1);
  writer.key("events");
  writer.begin_array();
  for (const auto& event : events) records::write_diagnostic_event(writer, event);
  writer.end_array();
  writer.end_object();
  return std::move(writer).take_text();
}

}  // namespace

std::uint64_t diagnostics_unix_ms(const Clock& clock) {
  using namespace std::chrono;
  const auto since_epoch = clock.system_now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return 0;
  const auto ns = duration_cast<nanoseconds>(since_epoch).count();
  const auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
  return ms;  // a nanosecond count of 64 signed bits is far below 2^64 milliseconds
}

void install_diagnostics_append(os::FileSystem& fs, const Clock& clock, std::string_view root_directory,
                                std::span<const records::DiagnosticEvent> events) {
  // Held from the read to the write, so that two appends cannot start from the same list and lose
  // one another's events.
  auto held = journal_lock().lock();
  if (!held) return;  // an earlier append broke off inside: record nothing from now on
  const std::filesystem::path path = std::filesystem::path(root_directory) / kDiagnosticsFileName;
  auto kept = kept_events(fs, path);
  std::deque<records::DiagnosticEvent> list(kept.begin(), kept.end());
  for (const auto& event : events) {
    // With 64 events kept and 2 new ones, the two oldest go; of more than 64 new ones, only the
    // last 64 stay.
    if (list.size() >= kDiagnosticsMaxEvents) list.pop_front();
    list.push_back(event);
  }
  // The count limit does not bound the bytes, so the text is made again after each dropped event.
  // The loop ends because an empty list's text is far below the limit.
  for (;;) {
    auto text = document_text(list);
    if (!text) return;
    if (text->size() <= kDiagnosticsMaxBytes) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
      discard_failure(storage::write_file_atomic(fs, clock, path, bytes), "diagnostics are best effort");
      return;
    }
    list.pop_front();
  }
}

void install_diagnostics_record(const ManagedRootContext& context, records::DiagnosticStage stage,
                                std::optional<records::DiagnosticCode> code) {
  const ManagedRootStore& store = *context.store();
  const records::DiagnosticEvent event{diagnostics_unix_ms(store.clock()), stage, code, std::nullopt};
  install_diagnostics_append(store.fs(), store.clock(), store.root_directory().path(),
                             std::span<const records::DiagnosticEvent>(&event, 1));
}

}  // namespace zel::update

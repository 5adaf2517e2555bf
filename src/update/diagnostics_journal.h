// The install diagnostics journal "install-diagnostics.v1.json" in the root directory of the
// install root: the newest install and launch steps (at most 64 events in at most 32,768 bytes),
// kept as evidence for whoever diagnoses a failed install. Recording never fails the step that
// records: an unreadable, oversized, foreign or unknown file is replaced by one holding only the
// new events, and a failed write is dropped. One process-wide lock serialises every append;
// blocking calls on the caller's thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "os/file_system.h"
#include "records/install_state.h"
#include "records/launch_diagnostics.h"

namespace zel::update {

class ManagedRootContext;

inline constexpr std::string_view kDiagnosticsFileName = records::kDiagnosticsFileName;
inline constexpr std::size_t kDiagnosticsMaxBytes = 32'768;
inline constexpr std::size_t kDiagnosticsMaxEvents = 64;

// Milliseconds since the Unix epoch on the system clock: 0 before it, saturated beyond 64 bits.
std::uint64_t diagnostics_unix_ms(const Clock& clock);

// Appends the events, oldest first, to the journal in root_directory.
void install_diagnostics_append(os::FileSystem& fs, const Clock& clock, std::string_view root_directory,
                                std::span<const records::DiagnosticEvent> events);

// Records one event, now, in the journal of the context's install root.
void install_diagnostics_record(const ManagedRootContext& context, records::DiagnosticStage stage,
                                std::optional<records::DiagnosticCode> code);

}  // namespace zel::update

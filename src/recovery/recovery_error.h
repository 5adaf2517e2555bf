// How the recovery command fails, as the interface receives it: one of four bare JSON words, or,
// where the engine knows why, an object naming the word, the reason and (for entries the launcher
// never makes) those entries. Failures of the settings actions map onto the words by one table;
// the install engine maps its own outcomes onto the same four words. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/enum_table.h"
#include "recovery/settings_backups.h"
#include "update/install_outcome.h"

namespace zel::recovery {

enum class RecoveryError { Unavailable, Busy, InvalidConfiguration, RepairRequired };

inline constexpr EnumTable<RecoveryError, 4> kRecoveryErrorWords{{{
    {RecoveryError::Unavailable, "unavailable"},
    {RecoveryError::Busy, "busy"},
    {RecoveryError::InvalidConfiguration, "invalidConfiguration"},
    {RecoveryError::RepairRequired, "repairRequired"},
}}};

// An invalid document, record or value is invalidConfiguration; storage and an unavailable
// profile or clock are unavailable.
constexpr RecoveryError recovery_error_of(BackupFailure failure) {
  switch (failure) {
    case BackupFailure::Verification:
      return RecoveryError::InvalidConfiguration;
    case BackupFailure::Unavailable:
    case BackupFailure::Storage:
      return RecoveryError::Unavailable;
  }
  return RecoveryError::Unavailable;
}

// What the interface can tell the user beyond the word (the engine's cause of the failure; its
// words and what each carries are listed with update::OutcomeCause).
enum class RefusalReason { Strangers, ReleaseUnavailable, ReadOnly, RootUnavailable, NoSpace, ProcessLimit };

inline constexpr EnumTable<RefusalReason, 6> kRefusalReasonWords{{{
    {RefusalReason::Strangers, "strangers"},
    {RefusalReason::ReleaseUnavailable, "releaseUnavailable"},
    {RefusalReason::ReadOnly, "readOnly"},
    {RefusalReason::RootUnavailable, "rootUnavailable"},
    {RefusalReason::NoSpace, "noSpace"},
    {RefusalReason::ProcessLimit, "processLimit"},
}}};

// The reason an engine cause gives the interface; none for no cause.
constexpr std::optional<RefusalReason> refusal_reason_of(update::OutcomeCause cause) {
  switch (cause) {
    case update::OutcomeCause::ReadOnly: return RefusalReason::ReadOnly;
    case update::OutcomeCause::RootUnavailable: return RefusalReason::RootUnavailable;
    case update::OutcomeCause::ReleaseUnavailable: return RefusalReason::ReleaseUnavailable;
    case update::OutcomeCause::Strangers: return RefusalReason::Strangers;
    case update::OutcomeCause::NoSpace: return RefusalReason::NoSpace;
    case update::OutcomeCause::ProcessLimit: return RefusalReason::ProcessLimit;
    case update::OutcomeCause::None: break;
  }
  return std::nullopt;
}

// A failed recovery action: its word and, where known, why. Compares with a bare word by the word
// alone.
struct RecoveryFailure {
  RecoveryError error = RecoveryError::Unavailable;
  std::optional<RefusalReason> reason;
  // With the reason Strangers: each entry the launcher never makes, relative to the managed root
  // with "/" between names, in byte order; `more` counts those left out past the list's bound.
  std::vector<std::string> entries;
  std::size_t more = 0;
  // With ReadOnly and NoSpace: the folder whose write was refused, as display text (none: not
  // known). With ProcessLimit: the limit met.
  std::string folder;
  std::optional<update::ProcessLimit> limit;

  RecoveryFailure() = default;
  RecoveryFailure(RecoveryError word) : error(word) {}  // NOLINT(google-explicit-constructor)
  RecoveryFailure(RecoveryError word, std::optional<RefusalReason> why) : error(word), reason(why) {}

  friend bool operator==(const RecoveryFailure& a, RecoveryError b) { return a.error == b; }
  friend bool operator==(const RecoveryFailure&, const RecoveryFailure&) = default;
};

// At most this many entries are named in one answer.
inline constexpr std::size_t kRefusalEntriesMax = 20;

// "busy", with its quotes: the JSON text of the word; with a reason, the object
// {"error":"busy","reason":"…"} (and "entries", "more" for strangers; "folder" for readOnly and
// noSpace when known; "limit" for processLimit).
std::string recovery_error_serialize(const RecoveryFailure& failure);

}  // namespace zel::recovery

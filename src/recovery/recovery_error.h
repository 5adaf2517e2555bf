// How the recovery command fails, as the interface receives it: a bare JSON string, never an
// object. Failures of the settings actions map onto it by one table; the install engine maps
// its own outcomes onto the same four words. Pure functions; any thread.
#pragma once

#include <string>

#include "core/enum_table.h"
#include "recovery/settings_backups.h"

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

// "busy", with its quotes: the JSON text of the word.
inline std::string recovery_error_serialize(RecoveryError error) {
  return "\"" + std::string(kRecoveryErrorWords.to_string(error)) + "\"";
}

}  // namespace zel::recovery

// The one-byte answer of every install check and step that touches the managed root. The
// first failing check decides; a poisoned lock is always unavailable and a stale generation,
// cancelled job or foreign owner always conflict. The numbers are fixed: the job's error and
// diagnostic tables are indexed by them. Constants only; any thread.
#pragma once

#include <cstdint>
#include <expected>

#include "core/enum_table.h"

namespace zel::update {

enum class InstallOutcome : std::uint8_t {
  Unavailable = 0,     // a poisoned lock, a missing object, a counter at its maximum
  Verification = 1,    // content or identity disagrees with what it must be
  Conflict = 2,        // the caller is no longer the one entitled to act
  Storage = 3,         // a file-system operation failed
  SettingsBackup = 4,  // the overlay's settings could not be backed up
  RepairRequired = 5,  // the install does not resolve to one consistent current build
  Ok = 6,
};

inline constexpr EnumTable<InstallOutcome, 7> kInstallOutcomeWords{{{
    {InstallOutcome::Unavailable, "unavailable"},
    {InstallOutcome::Verification, "verification"},
    {InstallOutcome::Conflict, "conflict"},
    {InstallOutcome::Storage, "storage"},
    {InstallOutcome::SettingsBackup, "settingsBackup"},
    {InstallOutcome::RepairRequired, "repairRequired"},
    {InstallOutcome::Ok, "ok"},
}}};

// A failed outcome leaving a function: as the function's own InstallOutcome, or as the error of
// its Result.
struct FailedOutcome {
  InstallOutcome outcome;
  constexpr operator InstallOutcome() const { return outcome; }
  template <class T>
  constexpr operator std::expected<T, InstallOutcome>() const {
    return std::unexpected(outcome);
  }
};

}  // namespace zel::update

// Ends the enclosing function with the outcome unless it is Ok: as the outcome itself where the
// function answers an InstallOutcome, as the error where it answers a Result.
#define ZEL_OUTCOME(expr)                                                                    \
  do {                                                                                       \
    if (const ::zel::update::InstallOutcome zel_outcome_ = (expr);                           \
        zel_outcome_ != ::zel::update::InstallOutcome::Ok)                                   \
      return ::zel::update::FailedOutcome{zel_outcome_};                                     \
  } while (false)

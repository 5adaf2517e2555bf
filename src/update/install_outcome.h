// The one-byte answer of every install check and step that touches the managed root. The
// first failing check decides; a poisoned lock is always unavailable and a stale generation,
// cancelled job or foreign owner always conflict. The numbers are fixed: the job's error and
// diagnostic tables are indexed by them. Values only; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "core/enum_table.h"
#include "core/origin.h"
#include "core/result.h"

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

// What the user can be told of why a step failed, beyond its kind. None when the kind says all
// that is known. The words are the "reason" the interface receives with a refusal of a command
// ({"error":…,"reason":…}, which carries "folder" and "limit" too) and with a failed install job
// ("error":…,"reason":…):
//   "readOnly"            a folder refuses writes (EROFS, EACCES or EPERM on a write: a read-only
//                         disk, a folder or an entry the system will not let the user change);
//                         with "folder", the absolute path of that folder as display text
//   "noSpace"             the disk is full (ENOSPC, EDQUOT on a write); with "folder", as above
//   "processLimit"        a limit of the launcher's process; with "limit": "openFiles" (EMFILE,
//                         ENFILE) or "threads" (a thread the system would not make)
//   "rootUnavailable"     the root changed under the launcher and could not be opened again
//   "releaseUnavailable"  the installed build's release could not be fetched
//   "strangers"           entries the launcher never makes stand where it must remove; a refusal
//                         of a command names them in "entries" (escaped, the first 20 in byte
//                         order) and counts the rest in "more"
enum class OutcomeCause : std::uint8_t {
  None,
  ReadOnly,
  RootUnavailable,
  ReleaseUnavailable,
  Strangers,
  NoSpace,
  ProcessLimit,
};

inline constexpr EnumTable<OutcomeCause, 7> kOutcomeCauseWords{{{
    {OutcomeCause::None, "none"},
    {OutcomeCause::ReadOnly, "readOnly"},
    {OutcomeCause::RootUnavailable, "rootUnavailable"},
    {OutcomeCause::ReleaseUnavailable, "releaseUnavailable"},
    {OutcomeCause::Strangers, "strangers"},
    {OutcomeCause::NoSpace, "noSpace"},
    {OutcomeCause::ProcessLimit, "processLimit"},
}}};

// Which limit of the process a ProcessLimit cause met: its open files or its threads.
enum class ProcessLimit : std::uint8_t { OpenFiles, Threads };

inline constexpr EnumTable<ProcessLimit, 2> kProcessLimitWords{{{
    {ProcessLimit::OpenFiles, "openFiles"},
    {ProcessLimit::Threads, "threads"},
}}};

// All that is known of why a step failed: the cause with its folder or its limit (see
// Outcome::because).
struct CauseDetail {
  OutcomeCause cause = OutcomeCause::None;
  std::string_view folder;
  ProcessLimit limit = ProcessLimit::OpenFiles;
  friend constexpr bool operator==(const CauseDetail&, const CauseDetail&) = default;
};

// An outcome with where it was decided. Converting an InstallOutcome records the place of the
// conversion, so `return InstallOutcome::Verification;` in a function answering an Outcome names
// that return statement; copies keep the first place as the outcome travels up. Where a check
// exits through a helper many checks share, the check gives a static reason instead. Compares
// with InstallOutcome by kind alone. A body handed on as a std::function answering an Outcome
// says `-> Outcome`: otherwise its bare kind is converted, and placed, inside the library.
class [[nodiscard]] Outcome {
 public:
  constexpr Outcome(InstallOutcome kind, std::source_location where = std::source_location::current()) noexcept
      : kind_(kind), origin_{where, {}} {}
  constexpr Outcome(InstallOutcome kind, std::string_view reason,
                    std::source_location where = std::source_location::current()) noexcept
      : kind_(kind), origin_{where, reason} {}

  constexpr InstallOutcome kind() const noexcept { return kind_; }
  constexpr const Origin& origin() const noexcept { return origin_; }
  constexpr OutcomeCause cause() const noexcept { return cause_; }
  // With ReadOnly and NoSpace: the folder whose write was refused, as display text; empty when
  // not known.
  constexpr std::string_view folder() const noexcept { return folder_; }
  // With ProcessLimit: the limit met.
  constexpr ProcessLimit limit() const noexcept { return limit_; }
  constexpr CauseDetail detail() const noexcept { return {cause_, folder_, limit_}; }
  constexpr Outcome because(const CauseDetail& detail) const noexcept {
    return because(detail.cause, detail.folder, detail.limit);
  }
  // The same decision with what is known of its cause; copies and `as` keep it. `folder` must
  // outlive every copy (write_failure_told keeps the texts it gives for the life of the process).
  constexpr Outcome because(OutcomeCause cause, std::string_view folder = {},
                            ProcessLimit limit = ProcessLimit::OpenFiles) const noexcept {
    Outcome told = *this;
    told.cause_ = cause;
    told.folder_ = folder;
    told.limit_ = limit;
    return told;
  }
  constexpr operator InstallOutcome() const noexcept { return kind_; }
  // The same decision answered as another kind (a caller's reading of it).
  constexpr Outcome as(InstallOutcome kind) const noexcept {
    Outcome answered = *this;
    answered.kind_ = kind;
    return answered;
  }

  friend constexpr bool operator==(const Outcome& a, const Outcome& b) noexcept { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(const Outcome& a, InstallOutcome b) noexcept { return a.kind_ == b; }

 private:
  InstallOutcome kind_;
  Origin origin_;
  OutcomeCause cause_ = OutcomeCause::None;
  ProcessLimit limit_ = ProcessLimit::OpenFiles;
  std::string_view folder_;
};

// A failed outcome leaving a function: as the function's own Outcome, or as the error of its
// Result.
struct FailedOutcome {
  Outcome outcome;
  constexpr operator Outcome() const { return outcome; }
  template <class T>
  constexpr operator Result<T, Outcome>() const {
    return std::unexpected(outcome);
  }
};

// A refusal decided here, leaving a function that answers a Result (or an Outcome):
// `return refuse(InstallOutcome::Verification);`.
constexpr FailedOutcome refuse(InstallOutcome kind,
                               std::source_location where = std::source_location::current()) noexcept {
  return {Outcome(kind, where)};
}
constexpr FailedOutcome refuse(InstallOutcome kind, std::string_view reason,
                               std::source_location where = std::source_location::current()) noexcept {
  return {Outcome(kind, reason, where)};
}

// "verification at update/staging.cc:123 in zel::update::managed_install_stage".
std::string outcome_text(const Outcome& outcome);

}  // namespace zel::update

// Ends the enclosing function with the outcome unless it is Ok: as the outcome itself where the
// function answers an Outcome, as the error where it answers a Result. An outcome that already
// knows where it was decided passes on unchanged; a bare InstallOutcome is placed here.
#define ZEL_OUTCOME(expr)                                                                    \
  do {                                                                                       \
    if (const ::zel::update::Outcome zel_outcome_ = (expr);                                  \
        zel_outcome_ != ::zel::update::InstallOutcome::Ok)                                   \
      return ::zel::update::FailedOutcome{zel_outcome_};                                     \
  } while (false)

// Evaluates a Result whose error is an Outcome; on error ends the enclosing function with that
// outcome read as `kind` (the caller's reading, keeping where it was decided), as ZEL_OUTCOME
// ends it; otherwise yields the value (or nothing, for a Result<void, Outcome>).
#define ZEL_TRY_AS(expr, kind)                                                               \
  ({                                                                                         \
    auto&& zel_try_as_result_ = (expr);                                                      \
    if (!zel_try_as_result_)                                                                 \
      return ::zel::update::FailedOutcome{zel_try_as_result_.error().as(kind)};              \
    std::move(zel_try_as_result_).value();                                                   \
  })

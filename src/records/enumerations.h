// The enumerations that the shared records carry, each with its JSON words in
// declaration order (the order error texts list them in). Reading and writing go
// through records/json_enum.h. Constants only; any thread.
#pragma once

#include <type_traits>

#include "core/enum_table.h"
#include "os/platform.h"
#include "records/json_enum.h"

namespace zel::records {

// The pattern used from here on: a scoped enum, a table that pairs enumerators with their JSON
// words, and a json_enum overload that hands the table to the generic code. A new enumerator needs
// a row in its table and a higher table size.
enum class ReleaseChannel { Stable, Beta };
// Being inline constexpr at namespace scope, the table is one object with static storage, so the
// pointer that json_enum hands out stays valid for the whole run.
inline constexpr EnumTable<ReleaseChannel, 2> kReleaseChannelWords{{{
    {ReleaseChannel::Stable, "stable"},
    {ReleaseChannel::Beta, "beta"},
}}};
// The std::type_identity argument is an empty tag that selects the overload by type, so no enum
// value is needed. Argument-dependent lookup finds the overload through the enum's own namespace,
// which is why it must stay beside the enum.
constexpr auto json_enum(std::type_identity<ReleaseChannel>) {
  return JsonEnum{"ReleaseChannel", &kReleaseChannelWords};
}

// Ordinary comes first, so a value-initialized priority is the ordinary one; putting Critical
// ahead of it would change that default as well as the order of words in error texts.
enum class UpdatePriority { Ordinary, Critical };
inline constexpr EnumTable<UpdatePriority, 2> kUpdatePriorityWords{{{
    {UpdatePriority::Ordinary, "ordinary"},
    {UpdatePriority::Critical, "critical"},
}}};
constexpr auto json_enum(std::type_identity<UpdatePriority>) {
  return JsonEnum{"UpdatePriority", &kUpdatePriorityWords};
}

// The artifact platform. Only this host's word is read; Unsupported stands for any
// other platform in memory and is never written.
enum class Platform { Host, Unsupported };
// One row for two enumerators: Unsupported has no word to be read from or written as. The host's
// word comes from the os constant, so this table follows the build's platform without an edit
// here.
inline constexpr EnumTable<Platform, 1> kPlatformWords{{{
    {Platform::Host, os::kPlatformWord},
}}};
constexpr auto json_enum(std::type_identity<Platform>) {
  // Unsupported is named separately because the table has no row that could supply its name.
  return JsonEnum{"Platform", &kPlatformWords, "Unsupported"};
}

// Built like Platform: Unsupported exists in memory but has no word, so a record that holds it
// must not be written. A value-initialized Architecture is X86_64, so a default value does not
// signal an unsupported one.
enum class Architecture { X86_64, Unsupported };
// The word is taken from os::kArchitecture, not spelled here, so the accepted text changes with
// that constant while the enumerator keeps its name.
inline constexpr EnumTable<Architecture, 1> kArchitectureWords{{{
    {Architecture::X86_64, os::kArchitecture},
}}};
constexpr auto json_enum(std::type_identity<Architecture>) {
  return JsonEnum{"Architecture", &kArchitectureWords, "Unsupported"};
}

// Has the same two words as InstallBaselineState but is a type of its own, so the compiler refuses
// to mix the two and each passes its own name to JsonEnum.
enum class OfferBaseline { Absent, Installed };
inline constexpr EnumTable<OfferBaseline, 2> kOfferBaselineWords{{{
    {OfferBaseline::Absent, "absent"},
    {OfferBaseline::Installed, "installed"},
}}};
constexpr auto json_enum(std::type_identity<OfferBaseline>) {
  return JsonEnum{"OfferBaseline", &kOfferBaselineWords};
}

// The word "install" also belongs to Action below; which enum it becomes depends on the type the
// reader asks for, not on the text.
enum class InstallPurpose { Install, Recheck };
inline constexpr EnumTable<InstallPurpose, 2> kInstallPurposeWords{{{
    {InstallPurpose::Install, "install"},
    {InstallPurpose::Recheck, "recheck"},
}}};
constexpr auto json_enum(std::type_identity<InstallPurpose>) {
  return JsonEnum{"InstallPurpose", &kInstallPurposeWords};
}

// The words are part of stored or exchanged JSON, while the numeric values are not used in this
// mapping. Renaming an enumerator is harmless to the text as long as its word stays; changing a
// word makes older text unreadable.
enum class TransactionPhase {
  Staged,
  Intent,
  Directory,
  Pointer,
  RollbackPending,
  RolledBack,
  AbsenceRestored,
  Qualified,
  Abandoned,
  Uninstalling,
  Uninstalled,
};
// Words of several parts are joined with underscores here, as in the update journal table, whereas
// the diagnostic and launch tables use camel case. The spelling differs by table, so a word cannot
// be copied from one to another unchecked.
inline constexpr EnumTable<TransactionPhase, 11> kTransactionPhaseWords{{{
    {TransactionPhase::Staged, "staged"},
    {TransactionPhase::Intent, "intent"},
    {TransactionPhase::Directory, "directory"},
    {TransactionPhase::Pointer, "pointer"},
    {TransactionPhase::RollbackPending, "rollback_pending"},
    {TransactionPhase::RolledBack, "rolled_back"},
    {TransactionPhase::AbsenceRestored, "absence_restored"},
    {TransactionPhase::Qualified, "qualified"},
    {TransactionPhase::Abandoned, "abandoned"},
    {TransactionPhase::Uninstalling, "uninstalling"},
    {TransactionPhase::Uninstalled, "uninstalled"},
}}};
// The name given here is a string, not derived from the type, so renaming the enum leaves it
// unchanged.
constexpr auto json_enum(std::type_identity<TransactionPhase>) {
  return JsonEnum{"TransactionPhase", &kTransactionPhaseWords};
}

// Shares the words "rollback_pending" and "rolled_back" with TransactionPhase, yet the two are
// separate types: a state of one cannot be assigned to the other without a cast.
enum class UpdateJournalState {
  Idle,
  Checking,
  Available,
  Downloading,
  Verifying,
  Ready,
  Installing,
  RollbackPending,
  RolledBack,
  Blocked,
  Failed,
};
// The 11 counts the rows and must match the enumerators above; a state without a row would have no
// JSON word.
inline constexpr EnumTable<UpdateJournalState, 11> kUpdateJournalStateWords{{{
    {UpdateJournalState::Idle, "idle"},
    {UpdateJournalState::Checking, "checking"},
    {UpdateJournalState::Available, "available"},
    {UpdateJournalState::Downloading, "downloading"},
    {UpdateJournalState::Verifying, "verifying"},
    {UpdateJournalState::Ready, "ready"},
    {UpdateJournalState::Installing, "installing"},
    {UpdateJournalState::RollbackPending, "rollback_pending"},
    {UpdateJournalState::RolledBack, "rolled_back"},
    {UpdateJournalState::Blocked, "blocked"},
    {UpdateJournalState::Failed, "failed"},
}}};
// Returns the table by pointer, so the rows are not copied on each call.
constexpr auto json_enum(std::type_identity<UpdateJournalState>) {
  return JsonEnum{"UpdateJournalState", &kUpdateJournalStateWords};
}

// The "state" tag of an install baseline.
enum class InstallBaselineState { Absent, Installed };
// The rows follow declaration order, Absent before Installed; swapping them would change the order
// in which error texts list the words.
inline constexpr EnumTable<InstallBaselineState, 2> kInstallBaselineStateWords{{{
    {InstallBaselineState::Absent, "absent"},
    {InstallBaselineState::Installed, "installed"},
}}};
constexpr auto json_enum(std::type_identity<InstallBaselineState>) {
  return JsonEnum{"InstallBaselineState", &kInstallBaselineStateWords};
}

// Every stage any part of the launcher records; a journal written by one part is
// read by all, so none of the names may be refused.
enum class DiagnosticStage {
  // The order is not a timeline to compare against: AppLaunch stands after Finished, so the last
  // enumerator does not mean the end of a run.
  Started,
  Authenticate,
  CandidateAdmission,
  Recover,
  Download,
  StagePayload,
  Publish,
  CurrentHealthPreparation,
  ChildWait,
  HealthReservation,
  CustodyPreparation,
  CustodyReady,
  JobCreate,
  ChildCreate,
  ChildResume,
  // Six stages begin with this prefix, and each has its own word, so an exit result can be told
  // from the stage alone.
  OriginalChildEnded,
  OriginalChildExitZero,
  OriginalChildExitOne,
  OriginalChildExitCode101,
  OriginalChildExitOther,
  OriginalChildExitUnknown,
  HealthDeferred,
  Finished,
  AppLaunch,
};
// A word removed or respelled here would make journals that already contain it unreadable, even if
// this part of the launcher never records that stage itself.
inline constexpr EnumTable<DiagnosticStage, 24> kDiagnosticStageWords{{{
    {DiagnosticStage::Started, "started"},
    {DiagnosticStage::Authenticate, "authenticate"},
    {DiagnosticStage::CandidateAdmission, "candidateAdmission"},
    {DiagnosticStage::Recover, "recover"},
    {DiagnosticStage::Download, "download"},
    {DiagnosticStage::StagePayload, "stagePayload"},
    {DiagnosticStage::Publish, "publish"},
    {DiagnosticStage::CurrentHealthPreparation, "currentHealthPreparation"},
    {DiagnosticStage::ChildWait, "childWait"},
    {DiagnosticStage::HealthReservation, "healthReservation"},
    {DiagnosticStage::CustodyPreparation, "custodyPreparation"},
    {DiagnosticStage::CustodyReady, "custodyReady"},
    {DiagnosticStage::JobCreate, "jobCreate"},
    {DiagnosticStage::ChildCreate, "childCreate"},
    {DiagnosticStage::ChildResume, "childResume"},
    {DiagnosticStage::OriginalChildEnded, "originalChildEnded"},
    {DiagnosticStage::OriginalChildExitZero, "originalChildExitZero"},
    {DiagnosticStage::OriginalChildExitOne, "originalChildExitOne"},
    {DiagnosticStage::OriginalChildExitCode101, "originalChildExitCode101"},
    {DiagnosticStage::OriginalChildExitOther, "originalChildExitOther"},
    {DiagnosticStage::OriginalChildExitUnknown, "originalChildExitUnknown"},
    {DiagnosticStage::HealthDeferred, "healthDeferred"},
    {DiagnosticStage::Finished, "finished"},
    {DiagnosticStage::AppLaunch, "appLaunch"},
}}};
constexpr auto json_enum(std::type_identity<DiagnosticStage>) {
  return JsonEnum{"DiagnosticStage", &kDiagnosticStageWords};
}

// Every code any part of the launcher records (job errors, install outcomes, health
// deferral reasons), for the same reason as the stages.
enum class DiagnosticCode {
  // Five codes end in Unavailable, one of them bare; they are distinct words, so code that handles
  // one does not cover the others.
  Disabled,
  Denied,
  Stale,
  Conflict,
  Verification,
  Storage,
  SettingsBackup,
  RecoveryFailed,
  RepairRequired,
  Unavailable,
  Invalid,
  MissingGamePath,
  AccessUnavailable,
  NetworkUnavailable,
  BootstrapUnavailable,
  Interrupted,
  Transport,
  InvalidResponse,
  RateLimited,
  ServiceUnavailable,
};
// These words begin with a capital, unlike the stage words above. Keep that spelling when adding a
// code, as it matches the enumerator's name letter for letter.
inline constexpr EnumTable<DiagnosticCode, 20> kDiagnosticCodeWords{{{
    {DiagnosticCode::Disabled, "Disabled"},
    {DiagnosticCode::Denied, "Denied"},
    {DiagnosticCode::Stale, "Stale"},
    {DiagnosticCode::Conflict, "Conflict"},
    {DiagnosticCode::Verification, "Verification"},
    {DiagnosticCode::Storage, "Storage"},
    {DiagnosticCode::SettingsBackup, "SettingsBackup"},
    {DiagnosticCode::RecoveryFailed, "RecoveryFailed"},
    {DiagnosticCode::RepairRequired, "RepairRequired"},
    {DiagnosticCode::Unavailable, "Unavailable"},
    {DiagnosticCode::Invalid, "Invalid"},
    {DiagnosticCode::MissingGamePath, "MissingGamePath"},
    {DiagnosticCode::AccessUnavailable, "AccessUnavailable"},
    {DiagnosticCode::NetworkUnavailable, "NetworkUnavailable"},
    {DiagnosticCode::BootstrapUnavailable, "BootstrapUnavailable"},
    {DiagnosticCode::Interrupted, "Interrupted"},
    {DiagnosticCode::Transport, "Transport"},
    {DiagnosticCode::InvalidResponse, "InvalidResponse"},
    {DiagnosticCode::RateLimited, "RateLimited"},
    {DiagnosticCode::ServiceUnavailable, "ServiceUnavailable"},
}}};
// Codes and stages are selected by separate overloads, so a stage word offered as a code is looked
// up only among the codes.
constexpr auto json_enum(std::type_identity<DiagnosticCode>) {
  return JsonEnum{"DiagnosticCode", &kDiagnosticCodeWords};
}

// In the order an attempt passes them; an ended session records its settling as cleanup.
enum class AppLaunchStage { Reservation, Custody, ChildCreate, ChildResume, Publish, Running, Cleanup };
// "childCreate", "childResume" and "publish" also occur as diagnostic stages, but there publishing
// is declared before the child stages and here after them. Do not carry positions over from one
// enum to the other.
inline constexpr EnumTable<AppLaunchStage, 7> kAppLaunchStageWords{{{
    {AppLaunchStage::Reservation, "reservation"},
    {AppLaunchStage::Custody, "custody"},
    {AppLaunchStage::ChildCreate, "childCreate"},
    {AppLaunchStage::ChildResume, "childResume"},
    {AppLaunchStage::Publish, "publish"},
    {AppLaunchStage::Running, "running"},
    {AppLaunchStage::Cleanup, "cleanup"},
}}};
constexpr auto json_enum(std::type_identity<AppLaunchStage>) {
  return JsonEnum{"AppLaunchStage", &kAppLaunchStageWords};
}

// Unknown has a word of its own, so it can be written and read back; it is not a fallback like
// Unsupported, which has no row.
enum class AppLaunchCause { Deadline, Invalid, Conflict, Storage, RepairRequired, Unavailable, Unknown };
// Several causes share a name with a DiagnosticCode but not its spelling: Conflict is "conflict"
// here and "Conflict" there. Converting between them has to go through the enumerators, not the
// text.
inline constexpr EnumTable<AppLaunchCause, 7> kAppLaunchCauseWords{{{
    {AppLaunchCause::Deadline, "deadline"},
    {AppLaunchCause::Invalid, "invalid"},
    {AppLaunchCause::Conflict, "conflict"},
    {AppLaunchCause::Storage, "storage"},
    {AppLaunchCause::RepairRequired, "repairRequired"},
    {AppLaunchCause::Unavailable, "unavailable"},
    {AppLaunchCause::Unknown, "unknown"},
}}};
constexpr auto json_enum(std::type_identity<AppLaunchCause>) {
  return JsonEnum{"AppLaunchCause", &kAppLaunchCauseWords};
}

// Interrupted is also a DiagnosticCode, written there with a capital; here the word is
// "interrupted".
enum class AppLaunchReason {
  BuildUnavailable,
  GamePathRequired,
  StartupUnavailable,
  Interrupted,
  OriginalProcessExited,
  OriginalCompletionUnknown,
};
// The words are the enumerators' names with a small first letter, which makes a mismatched row
// easy to spot.
inline constexpr EnumTable<AppLaunchReason, 6> kAppLaunchReasonWords{{{
    {AppLaunchReason::BuildUnavailable, "buildUnavailable"},
    {AppLaunchReason::GamePathRequired, "gamePathRequired"},
    {AppLaunchReason::StartupUnavailable, "startupUnavailable"},
    {AppLaunchReason::Interrupted, "interrupted"},
    {AppLaunchReason::OriginalProcessExited, "originalProcessExited"},
    {AppLaunchReason::OriginalCompletionUnknown, "originalCompletionUnknown"},
}}};
constexpr auto json_enum(std::type_identity<AppLaunchReason>) {
  return JsonEnum{"AppLaunchReason", &kAppLaunchReasonWords};
}

// Open is the value-initialized status, so a ticket record that starts from defaults counts as
// open until a status is set.
enum class TicketStatus { Open, Closed };
inline constexpr EnumTable<TicketStatus, 2> kTicketStatusWords{{{
    {TicketStatus::Open, "open"},
    {TicketStatus::Closed, "closed"},
}}};
constexpr auto json_enum(std::type_identity<TicketStatus>) {
  return JsonEnum{"TicketStatus", &kTicketStatusWords};
}

enum class TicketCategory { General, Account, Technical, Billing };
// "account" is also a MessageAuthor word; the two meet only as text, since each enum has its own
// table.
inline constexpr EnumTable<TicketCategory, 4> kTicketCategoryWords{{{
    {TicketCategory::General, "general"},
    {TicketCategory::Account, "account"},
    {TicketCategory::Technical, "technical"},
    {TicketCategory::Billing, "billing"},
}}};
constexpr auto json_enum(std::type_identity<TicketCategory>) {
  return JsonEnum{"TicketCategory", &kTicketCategoryWords};
}

// A status outside these three has no row to match, so a new one on the platform's side needs an
// enumerator and a row here first.
enum class IssueStatus { NeedsInformation, Investigating, Released };
inline constexpr EnumTable<IssueStatus, 3> kIssueStatusWords{{{
    {IssueStatus::NeedsInformation, "needsInformation"},
    {IssueStatus::Investigating, "investigating"},
    {IssueStatus::Released, "released"},
}}};
constexpr auto json_enum(std::type_identity<IssueStatus>) {
  return JsonEnum{"IssueStatus", &kIssueStatusWords};
}

// The table has two authors and no neutral value, so a value-initialized author reads as Account;
// set the field before relying on it.
enum class MessageAuthor { Account, Support };
inline constexpr EnumTable<MessageAuthor, 2> kMessageAuthorWords{{{
    {MessageAuthor::Account, "account"},
    {MessageAuthor::Support, "support"},
}}};
constexpr auto json_enum(std::type_identity<MessageAuthor>) {
  return JsonEnum{"MessageAuthor", &kMessageAuthorWords};
}

// The one managed product that commands name.
enum class ProductKey { CorvaneOverlay };
// With a single row, a request for another product finds no match when its key is read. The word
// is hyphenated and so cannot be derived from the enumerator's name.
inline constexpr EnumTable<ProductKey, 1> kProductKeyWords{{{
    {ProductKey::CorvaneOverlay, "corvane-overlay"},
}}};
// Request records default their key to the only enumerator, so an unset key looks the same in
// memory as one that was read.
constexpr auto json_enum(std::type_identity<ProductKey>) {
  return JsonEnum{"ProductKey", &kProductKeyWords};
}

// What the interface asks of the launcher's own update.
enum class Action { Check, Download, Install };
// The recovery command has its own words in RecoveryActionKind; none of these three is among them,
// so the two sets stay apart even as text.
inline constexpr EnumTable<Action, 3> kActionWords{{{
    {Action::Check, "check"},
    {Action::Download, "download"},
    {Action::Install, "install"},
}}};
constexpr auto json_enum(std::type_identity<Action>) {
  return JsonEnum{"Action", &kActionWords};
}

// The overlay's lifecycle state, as status records and the status history write it.
enum class OverlayStatus { Stopped, Starting, Running, Stopping, Unavailable };
// Stopped comes first and is therefore the value-initialized status. Because the history keeps
// these words, a changed spelling would no longer match entries written earlier.
inline constexpr EnumTable<OverlayStatus, 5> kOverlayStatusWords{{{
    {OverlayStatus::Stopped, "stopped"},
    {OverlayStatus::Starting, "starting"},
    {OverlayStatus::Running, "running"},
    {OverlayStatus::Stopping, "stopping"},
    {OverlayStatus::Unavailable, "unavailable"},
}}};
constexpr auto json_enum(std::type_identity<OverlayStatus>) {
  return JsonEnum{"OverlayStatus", &kOverlayStatusWords};
}

}  // namespace zel::records

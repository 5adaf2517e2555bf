#include "update/maintenance.h"

#include "catalog/install_root.h"
#include "core/utf8.h"
#include "catalog/pinned_files.h"
#include "catalog/root_table.h"
#include "os/refusal.h"
#include "os/user.h"
#include "update/acceptance_checks.h"
#include "update/install_locks.h"
#include "update/install_transaction.h"
#include "update/accepted_sequence.h"
#include "update/payload_verification.h"
#include "update/recovery.h"
#include "update/release_manifest.h"
#include "update/root_mending.h"
#include "update/staging.h"
#include "update/update_journal.h"
#include "update/write_failure.h"

namespace zel::update {
namespace {

using records::Transaction;
using records::TransactionPhase;
using records::UpdateJournalState;

bool release_names(const records::ReleaseManifest& release, const records::InstalledIdentity& identity) {
  return release.product_id == identity.product_id && release.version == identity.version &&
         release.release_sequence == identity.release_sequence && release.artifact.sha256 == identity.sha256 &&
         release.artifact.byte_length == identity.byte_length;
}

// A record the checks could not read fails them; where the system refused its lock or its file
// (a full disk, a folder that refuses writes, the limit of open files) with the cause it gave.
Outcome unreadable(const Outcome& failed) {
  const auto refusal = os::last_refusal();
  return (refusal ? refusal_told(failed, *refusal) : failed).as(InstallOutcome::Verification);
}

// An install intent whose presence could not be read.
Outcome intent_unreadable(std::source_location where = std::source_location::current()) {
  return unreadable(Outcome(InstallOutcome::Verification, "the intent cannot be read", where));
}

// An update journal that holds no install or offer waiting for a restart.
Outcome journal_allows(const ManagedRootContext& context) {
  auto journal = update_journal_read(context.handle());
  if (!journal) return unreadable(journal.error());
  if (const auto& r = *journal) {
    if (r->state == UpdateJournalState::Installing || r->state == UpdateJournalState::RollbackPending)
      return InstallOutcome::Conflict;
    // A confirmed release waiting for its install holds the root only while a job is at work on
    // it; one whose job failed or never came must not keep the installed build from its checks,
    // its repair or its removal. The launcher refuses these while its own job runs; a job between
    // its staging and its publication holds "ManagedJob".
    if (r->restart_required || r->state == UpdateJournalState::Blocked) {
      const ManagedRootStore& store = *context.store();
      if (!take_install_lock(store, context.handle().root_path, InstallLock::Job))
        return InstallOutcome::Conflict;
    }
  }
  return InstallOutcome::Ok;
}

// A removal refused because entries the launcher never makes stand where it removes: nothing of
// them is ever removed, and the answer names them (removal_strangers).
FailedOutcome strangers_refusal(std::source_location where = std::source_location::current()) {
  return {Outcome(InstallOutcome::Verification, "entries the launcher never makes stand in the way", where)
              .because(OutcomeCause::Strangers)};
}

Outcome no_pending_intent(const ManagedRootContext& context) {
  switch (pending_install_intent_present(context.handle())) {
    case IntentPresence::None: return InstallOutcome::Ok;
    case IntentPresence::Present: return InstallOutcome::Conflict;
    case IntentPresence::Unknown: return intent_unreadable();
  }
  return InstallOutcome::Verification;
}


// The installed build's release, read from its version folder: signed and naming the build.
Result<records::ReleaseManifest, Outcome> installed_release_read(const ManagedRootContext& context,
                                                                       const records::InstalledIdentity& identity) {
  const ManagedRootStore& store = *context.store();
  auto directory =
      catalog::open_child_directory(store.fs(), *context.versions(), version_directory_name(identity), false);
  if (!directory) return refuse(InstallOutcome::Storage);
  auto release = release_json_read(store.fs(), *directory);
  if (!release) return unexpected(release.error());
  if (!release_manifest_verify_signature(*release, context.manifest_key()) || !release_names(*release, identity))
    return refuse(InstallOutcome::Verification);
  return std::move(*release);
}

// Marks an unfinished repair intent of this transaction's build as retired.
Outcome repair_intent_retire(const ManagedRootContext& context, const Transaction& t) {
  const ManagedRootStore& store = *context.store();
  auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), records::kManagedRepairFileName,
                                               records::kManagedRepairMaxBytes);
  if (!bytes) return InstallOutcome::Storage;
  if (!*bytes) return InstallOutcome::Ok;
  auto intent = records::deserialize_repair_intent(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!intent || intent->schema_version != 1) return InstallOutcome::Verification;
  if (intent->completed) return InstallOutcome::Ok;
  if (!records::repair_intent_check(*intent)) return InstallOutcome::Verification;
  if ((t.candidate != intent->previous && t.candidate != intent->replacement) ||
      t.manifest_sha256 != intent->manifest_sha256)
    return InstallOutcome::Verification;
  intent->completed = true;
  auto text = records::serialize_repair_intent(*intent);
  if (!text) return InstallOutcome::Verification;
  auto written = catalog::write_file_in_directory(
      store.fs(), store.clock(), store.root_directory(), records::kManagedRepairFileName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
      records::kManagedRepairMaxBytes, true);
  return written ? InstallOutcome::Ok : InstallOutcome::Storage;
}

// Under the exclusive section: see managed_product_unsettled_check.
Result<std::optional<UnsettledBuild>, Outcome> unsettled_build_judge(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  auto pointer = current_pointer_read(store);
  if (!pointer) return unexpected(pointer.error());
  if (!*transaction || !*pointer) return std::optional<UnsettledBuild>();
  const Transaction& t = **transaction;
  const records::InstalledIdentity& current = **pointer;
  // The transaction names the build in place, as its candidate or as the build it began from.
  if (t.phase == TransactionPhase::Uninstalling || t.phase == TransactionPhase::Uninstalled ||
      (t.candidate != current && t.previous.identity != current))
    return std::optional<UnsettledBuild>();
  // A job at work on the attempt is the one to judge it.
  auto job = take_install_lock(store, context.handle().root_path, InstallLock::Job);
  if (!job) return std::optional<UnsettledBuild>();
  return std::optional(UnsettledBuild{current, installed_build_load_keeping_verdict(context, current).has_value()});
}

}  // namespace

Result<std::optional<UnsettledBuild>, Outcome> managed_product_unsettled_check(
    const ManagedRootContext& context) {
  std::optional<UnsettledBuild> result;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    auto judged = unsettled_build_judge(context);
    if (!judged) return judged.error();
    result = std::move(*judged);
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return result;
}

Result<AgreedRecords, Outcome> install_records_agree(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  auto pointer = current_pointer_read(store);
  if (!pointer) return unexpected(pointer.error());
  if (!*pointer) return refuse(InstallOutcome::Unavailable);
  const records::InstalledIdentity identity = **pointer;
  if (!records::installed_identity_check(identity)) return refuse(InstallOutcome::Verification);
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return unexpected(transaction.error());
  if (!*transaction) return refuse(InstallOutcome::RepairRequired);
  const Transaction& t = **transaction;
  const bool published = t.candidate == identity && t.phase == TransactionPhase::Qualified;
  // A later attempt that began from this build and ended without replacing it (its update was
  // refused, failed or rolled back) leaves the build installed as it was.
  const bool kept = (t.phase == TransactionPhase::Abandoned || t.phase == TransactionPhase::RolledBack) &&
                    t.previous.identity == identity && t.purpose != records::InstallPurpose::Recheck;
  if (!published && !kept) return refuse(InstallOutcome::Conflict);
  ZEL_OUTCOME(no_pending_intent(context));
  return AgreedRecords{identity, t, published};
}

Result<VerifiedRecords, Outcome> managed_install_records_verify(
    const ManagedRootContext& context, const std::optional<records::ReleaseManifest>& known) {
  auto agreed = install_records_agree(context);
  if (!agreed) return unexpected(agreed.error());
  const records::InstalledIdentity& identity = agreed->identity;
  auto release = installed_release_read(context, identity);
  if (!release && known && release_names(*known, identity) &&
      release_manifest_verify_signature(*known, context.manifest_key()) &&
      release_manifest_sha256(*known) == agreed->transaction.manifest_sha256)
    release = *known;
  // Neither the build's own record nor a release from elsewhere gives the signed release the
  // install recorded: nothing can be checked or repaired against it.
  if (!release) return unexpected(release.error().because(OutcomeCause::ReleaseUnavailable));
  if (agreed->published && (!agreed->transaction.manifest_sha256 ||
                            agreed->transaction.manifest_sha256 != release_manifest_sha256(*release)))
    return refuse(InstallOutcome::Verification);
  // The floor names this build, or a later accepted release whose attempt ended with this build
  // kept: the acceptance rules tell the two apart from a floor that no longer accounts for it.
  if (current_install_acceptance_check(context, identity, *release) != InstallOutcome::Ok)
    return refuse(InstallOutcome::Verification);
  ZEL_OUTCOME(journal_allows(context));
  return VerifiedRecords{identity, std::move(*release)};
}

Result<std::vector<catalog::PinnedDirectory>, Outcome> version_directories_collect(
    const ManagedRootContext& context, bool finishing_uninstall) {
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return refuse(InstallOutcome::Storage);
  std::vector<catalog::PinnedDirectory> collected;
  for (const std::string& name : *names) {
    const auto named_sequence = catalog::version_folder_sequence(name);
    if (!named_sequence) return strangers_refusal();
    auto directory = catalog::open_child_directory(fs, *context.versions(), name, true);
    if (!directory) return refuse(InstallOutcome::Storage);
    auto entries = catalog::list_every_directory_name(fs, *directory);
    if (!entries) return refuse(InstallOutcome::Storage);
    for (const std::string& entry : *entries) {
      if (entry == kExecutableName || entry == catalog::kReleaseRecordName) continue;
      if (!catalog::root_table_row(catalog::RootFolder::Version, entry)) return strangers_refusal();
      return refuse(InstallOutcome::Verification);
    }
    // An uninstall that was cut off after emptying a folder (it removes the executable, then the
    // release, then the folder) left an empty one; finishing it removes that too.
    if (finishing_uninstall && entries->empty()) {
      if (!catalog::version_directory_removable(fs, *directory)) return refuse(InstallOutcome::Storage);
      collected.push_back(std::move(*directory));
      continue;
    }
    // A build whose release record was damaged or replaced (unreadable, or readable with a
    // byte changed so that its signature fails) is still one of ours by its folder's name and
    // its two entries; it goes with the rest, its sequence read from that name, which an intact
    // record names too.
    const std::uint64_t sequence = *named_sequence;
    auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
    if (floor < sequence) return refuse(InstallOutcome::Verification);
    if (!catalog::version_directory_removable(fs, *directory)) return refuse(InstallOutcome::Storage);
    collected.push_back(std::move(*directory));
  }
  return collected;
}

namespace {

// The pending intent is the attempt's own, by its number.
Result<bool, Outcome> intent_of_attempt(const ManagedRootContext& context, const Transaction& t) {
  auto attempt = pending_install_intent_attempt(context.handle());
  if (!attempt) return refuse(InstallOutcome::Verification);
  return *attempt == t.attempt && t.manifest_sha256.has_value();
}

// A build published whose health check never decided, while no job is at work on its attempt:
// a job that can never finish it (the feed now serves another release under its sequence) would
// otherwise keep the user from removing it for good. The removal takes the build and ends the
// attempt with it; the transaction names the removal first, so that a removal cut off is
// finished at the next opening, and the attempt is never taken up again. False when the
// transaction is no such attempt.
Result<bool, Outcome> unchecked_attempt_removal_begin(const ManagedRootContext& context, Transaction& t) {
  if (t.phase != TransactionPhase::Pointer) return false;
  const ManagedRootStore& store = *context.store();
  auto pointer = current_pointer_read(store);
  if (!pointer) return unexpected(pointer.error());
  if (*pointer != t.candidate) return false;
  auto own = intent_of_attempt(context, t);
  if (!own || !*own) return own;
  if (auto collected = version_directories_collect(context, false); !collected) return unexpected(collected.error());
  // Held until the transaction names the removal: no job takes the attempt up meanwhile.
  auto job = take_install_lock(store, context.handle().root_path, InstallLock::Job);
  if (!job) return refuse(InstallOutcome::Conflict);
  if (const Outcome written = transaction_uninstalling(store, t); written != InstallOutcome::Ok)
    return unexpected(written);
  return true;
}

// Ends the pending intent of the attempt whose build the removal takes (see above); the floor
// stays where the attempt set it.
Outcome removed_attempt_release(const ManagedRootContext& context, const Transaction& t) {
  auto own = intent_of_attempt(context, t);
  if (!own) return own.error();
  return *own ? transaction_intent_release(context, t) : Outcome(InstallOutcome::Ok);
}

// Removes every folder of a build of ours from "versions" while nothing is installed: checked
// first, all of them, then removed; a stranger among them refuses the whole removal. Without a
// transaction, a removal that finds nothing to remove has nothing to do.
Outcome leftover_builds_remove(const ManagedRootContext& context, bool recorded) {
  auto collected = version_directories_collect(context, true);
  if (!collected) return collected.error();
  if (collected->empty() && !recorded) return InstallOutcome::Unavailable;
  for (auto& directory : *collected)
    if (!catalog::remove_version_directory(context.store()->fs(), std::move(directory)))
      return InstallOutcome::Storage;
  return InstallOutcome::Ok;
}

}  // namespace

Outcome managed_product_uninstall(const ManagedRootContext& context) {
  if (const Outcome allowed = journal_allows(context); allowed != InstallOutcome::Ok) return allowed;
  if (const Outcome settled = unpublished_attempt_abandon(context); settled != InstallOutcome::Ok)
    return settled;
  {
    auto transaction = managed_install_transaction_read(*context.store());
    if (!transaction) return transaction.error();
    if (*transaction) {
      Transaction t = **transaction;
      auto begun = unchecked_attempt_removal_begin(context, t);
      if (!begun) return begun.error();
      // A removal begun earlier is finished as it stands, the intent of the attempt it took too.
      if (*begun || t.phase == TransactionPhase::Uninstalling) return uninstall_complete(context, t);
    }
  }
  if (const Outcome none = no_pending_intent(context); none != InstallOutcome::Ok) return none;
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return transaction.error();
  if (!*transaction || (*transaction)->phase == TransactionPhase::Uninstalled) {
    // Nothing is installed; what is left of builds of ours (a folder whose records were damaged
    // with its own) goes too, so that "uninstalled" means nothing of the app is left.
    if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok) return verified;
    auto pointer = current_pointer_read(*context.store());
    if (!pointer) return pointer.error();
    if (*pointer) return *transaction ? InstallOutcome::Verification : InstallOutcome::Unavailable;
    return leftover_builds_remove(context, transaction->has_value());
  }
  Transaction t = **transaction;
  if (t.phase != TransactionPhase::Uninstalling && t.phase != TransactionPhase::Uninstalled) {
    // The records must agree on the build that goes; its own files need not be intact, since
    // a damaged build is exactly one a user removes.
    auto agreed = install_records_agree(context);
    if (!agreed) return agreed.error();
    if (auto collected = version_directories_collect(context, false); !collected) return collected.error();
    if (!agreed->published) {
      // The transaction is a later attempt that kept this build: the removal names the build.
      auto release = installed_release_read(context, agreed->identity);
      if (release) {
        t.manifest_sha256 = release_manifest_sha256(*release);
      } else {
        // Its release record is gone and a later release was accepted: the digest of the
        // removed build's manifest is asked for only when that build set the floor, which this
        // one never did, so the attempt's own digest stays in its place.
        auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
        if (floor <= agreed->identity.release_sequence) return release.error();
      }
      t.candidate = agreed->identity;
      t.previous = records::InstallBaseline{};
      t.retained_from_attempt.reset();
      t.purpose = records::InstallPurpose::Install;
    }
    if (const Outcome written = transaction_uninstalling(*context.store(), t); written != InstallOutcome::Ok)
      return written;
  }
  return uninstall_complete(context, t);
}

Outcome uninstall_complete(const ManagedRootContext& context, Transaction t) {
  if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok) return verified;
  const ManagedRootStore& store = *context.store();
  if (t.phase == TransactionPhase::Uninstalled) {
    auto pointer = current_pointer_read(store);
    if (!pointer) return pointer.error();
    return *pointer ? InstallOutcome::Verification : InstallOutcome::Ok;
  }
  if (t.phase != TransactionPhase::Uninstalling) return InstallOutcome::Verification;
  if (const Outcome ended = removed_attempt_release(context, t); ended != InstallOutcome::Ok) return ended;
  if (const Outcome none = no_pending_intent(context); none != InstallOutcome::Ok)
    return none == InstallOutcome::Conflict ? InstallOutcome::Conflict : InstallOutcome::Verification;
  if (const Outcome allowed = journal_allows(context); allowed != InstallOutcome::Ok) return allowed;
  if (const Outcome retired = repair_intent_retire(context, t); retired != InstallOutcome::Ok) return retired;
  auto collected = version_directories_collect(context, true);
  if (!collected) return collected.error();
  auto pointer = current_pointer_read(store);
  if (!pointer) return pointer.error();
  if (*pointer) {
    if (**pointer != t.candidate) return InstallOutcome::Verification;
    if (!catalog::remove_current_pointer(store.fs(), store.root_directory())) return InstallOutcome::Storage;
  }
  for (auto& directory : *collected)
    if (!catalog::remove_version_directory(store.fs(), std::move(directory))) return InstallOutcome::Storage;
  // A release confirmed for the removed build no longer waits to be installed over it: after a
  // removal the user chooses again. Before the phase says the removal is done, so that a journal
  // write that fails leaves it to be finished.
  ZEL_TRY_AS(update_journal_unblock(context.handle(), store), InstallOutcome::Verification);
  if (const Outcome written = transaction_uninstalled(store, t); written != InstallOutcome::Ok)
    return written;
  staging_leftovers_remove(context, t);
  auto current = current_install_resolve(context);
  if (!current) return current.error();
  return *current ? InstallOutcome::Verification : InstallOutcome::Ok;
}

namespace {

// A repair killed before its new files took their places left them in the build's folder under
// their temporary names, where the checks and the removal would take them for strangers. No
// repair runs while the exclusive section is held, so none of them is still wanted.
void repair_leftovers_remove(const ManagedRootContext& context) {
  os::FileSystem& fs = context.store()->fs();
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!catalog::version_folder_sequence(name)) continue;
    if (auto directory = catalog::open_child_directory(fs, *context.versions(), name, false))
      catalog::remove_repair_leftovers(fs, *directory);
  }
}

}  // namespace

Outcome repair_intent_complete(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  os::FileSystem& fs = store.fs();
  repair_leftovers_remove(context);
  auto bytes = catalog::read_file_in_directory(fs, store.root_directory(), records::kManagedRepairFileName,
                                               records::kManagedRepairMaxBytes);
  if (!bytes) return InstallOutcome::Storage;
  if (!*bytes) return InstallOutcome::Ok;
  auto intent = records::deserialize_repair_intent(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!intent) return InstallOutcome::Verification;
  if (intent->schema_version != 1) return InstallOutcome::Verification;
  if (intent->completed) return InstallOutcome::Ok;
  if (!records::repair_intent_check(*intent)) return InstallOutcome::Verification;
  auto directory =
      catalog::open_child_directory(fs, *context.versions(), version_directory_name(intent->previous), false);
  if (!directory) return InstallOutcome::Storage;
  auto release = release_json_read(fs, *directory);
  if (!release) return release.error();
  if (!release_manifest_verify_signature(*release, context.manifest_key()) ||
      !release_names(*release, intent->previous) || !release_names(*release, intent->replacement) ||
      release_manifest_sha256(*release) != intent->manifest_sha256)
    return InstallOutcome::Verification;
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  if (floor < intent->previous.release_sequence ||
      pending_install_intent_present(context.handle()) != IntentPresence::None)
    return InstallOutcome::Verification;
  auto pointer = current_pointer_read(store);
  if (!pointer) return pointer.error();
  if (!*pointer) return InstallOutcome::RepairRequired;
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return transaction.error();
  if (!*transaction) return InstallOutcome::RepairRequired;
  Transaction t = **transaction;
  const auto is_either = [&](const records::InstalledIdentity& identity) {
    return identity == intent->previous || identity == intent->replacement;
  };
  // The build the transaction published, or the one a later attempt that ended without replacing
  // it kept.
  const bool published = is_either(t.candidate) && t.phase == TransactionPhase::Qualified;
  const bool kept = (t.phase == TransactionPhase::Abandoned || t.phase == TransactionPhase::RolledBack) &&
                    t.previous.identity && is_either(*t.previous.identity) &&
                    t.purpose != records::InstallPurpose::Recheck;
  if (!is_either(**pointer) || (!published && !kept)) return InstallOutcome::Verification;
  auto executable = catalog::verify_version_executable(fs, *directory, release_facts(*release));
  if (!executable ||
      executable->identity.volume_serial != intent->replacement.file_identity.volume_serial_number ||
      executable->identity.file_index != intent->replacement.file_identity.file_index)
    return InstallOutcome::Ok;  // the replacement never took place; the intent stays as it is
  if (!context.source()) return InstallOutcome::Unavailable;
  auto exe_bytes = catalog::read_file_in_directory(fs, *directory, kExecutableName, context.source()->max_artifact_bytes);
  if (!exe_bytes) return InstallOutcome::Storage;
  if (!*exe_bytes) return InstallOutcome::RepairRequired;
  ZEL_TRY_AS(verify_local_artifact(*context.source(), *release, reader_over(**exe_bytes)),
             InstallOutcome::Verification);
  // A build kept by a later accepted release that never replaced it is known to the floor's
  // record by its file: the record follows the repaired one, or the build would no longer count
  // as accepted.
  if (floor > intent->previous.release_sequence) {
    ZEL_TRY_AS(retained_launch_move(context.handle(), intent->previous, intent->replacement), InstallOutcome::Storage);
  }
  if (t.previous.identity == intent->previous) t.previous.identity = intent->replacement;
  if (published) t.candidate = intent->replacement;
  if (const Outcome written = transaction_build_replaced(store, t); written != InstallOutcome::Ok)
    return written;
  if (const Outcome written = current_pointer_write(store, intent->replacement, true);
      written != InstallOutcome::Ok)
    return written;
  if (auto loaded = installed_build_load(context, intent->replacement); !loaded) return loaded.error();
  intent->completed = true;
  auto text = records::serialize_repair_intent(*intent);
  if (!text) return InstallOutcome::Verification;
  auto written = catalog::write_file_in_directory(
      fs, store.clock(), store.root_directory(), records::kManagedRepairFileName,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
      records::kManagedRepairMaxBytes, true);
  return written ? InstallOutcome::Ok : InstallOutcome::Storage;
}

Result<RepairResult, Outcome> managed_product_repair_artifact(const ManagedRootContext& context,
                                                                     const records::InstalledIdentity& expected,
                                                                     const records::ReleaseManifest& release,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     const std::function<bool()>& backup_settings) {
  std::optional<RepairResult> result;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    build_verdicts_forget(context);
    if (const Outcome completed = repair_intent_complete(context); completed != InstallOutcome::Ok)
      return completed;
    auto verified = managed_install_records_verify(context, release);
    if (!verified) return verified.error();
    if (verified->identity != expected || verified->release != release) return InstallOutcome::Conflict;
    if (!context.source()) return InstallOutcome::Unavailable;
    // Bytes that are not the release's leave nothing to repair from.
    if (!release_manifest_verify_signature(release, context.manifest_key()) ||
        !verify_local_artifact(*context.source(), release, reader_over(bytes)))
      return Outcome(InstallOutcome::Verification).because(OutcomeCause::ReleaseUnavailable);
    if (installed_build_load(context, expected)) {
      result = RepairResult::Verified;
      return InstallOutcome::Ok;
    }
    if (!backup_settings || !backup_settings()) return InstallOutcome::SettingsBackup;
    const ManagedRootStore& store = *context.store();
    auto directory =
        catalog::open_child_directory(store.fs(), *context.versions(), version_directory_name(expected), false);
    if (!directory) return InstallOutcome::Storage;
    // The build's release record no longer stands (damaged, or a link in its place): it is
    // written again from the release verified above; the executable is then judged anew.
    if (!installed_release_read(context, expected)) {
      auto text = records::serialize_release_manifest(release);
      if (!text) return InstallOutcome::Verification;
      if (!catalog::replace_release_record(
              store.fs(), store.clock(), *directory,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())))
        return InstallOutcome::Storage;
      if (installed_build_load(context, expected)) {
        result = RepairResult::Repaired;
        return InstallOutcome::Ok;
      }
    }
    const catalog::RepairContext repair{expected, *release_manifest_sha256(release), store.root_directory()};
    if (!catalog::repair_executable(store.fs(), store.clock(), *directory, bytes, repair)) return InstallOutcome::Storage;
    if (const Outcome completed = repair_intent_complete(context); completed != InstallOutcome::Ok)
      return completed;
    auto pointer = current_pointer_read(store);
    if (!pointer) return pointer.error();
    if (!*pointer) return InstallOutcome::RepairRequired;
    if (auto loaded = installed_build_load(context, **pointer); !loaded) return loaded.error();
    result = RepairResult::Repaired;
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return *result;
}

Result<VerifiedRecords, Outcome> managed_product_verify(const ManagedRootContext& context,
                                                               const std::optional<records::ReleaseManifest>& known) {
  std::optional<VerifiedRecords> result;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    auto verified = managed_install_records_verify(context, known);
    if (!verified) return verified.error();
    result = std::move(*verified);
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return std::move(*result);
}

namespace {

// An update that has not moved the pointer needs the build it began from; while that build no
// longer loads no job can go on with it, and it would keep the build from its repair for good. It
// ends (its release stays accepted and is offered again), unless a job is at work on it.
void stalled_attempt_abandon(const ManagedRootContext& context) {
  auto pointer = current_pointer_read(*context.store());
  if (!pointer || !*pointer || installed_build_load(context, **pointer)) return;
  discard_failure(unpublished_attempt_abandon(context), "the attempt then stays, and the build is judged with it");
}

}  // namespace

Outcome managed_product_repair(const ManagedRootContext& context) {
  return managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    ZEL_OUTCOME(repair_intent_complete(context));
    stalled_attempt_abandon(context);
    return InstallOutcome::Ok;
  });
}

Result<SettingsActionAnswer, Outcome> managed_product_recover(const ManagedRootContext& context,
                                                                     const records::RecoveryAction& action,
                                                                     const SettingsActionRunner& settings_action) {
  std::optional<SettingsActionAnswer> answer;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    if (const Outcome completed = repair_intent_complete(context); completed != InstallOutcome::Ok)
      return completed;
    if (action.kind == records::RecoveryActionKind::Uninstall) {
      if (const Outcome removed = managed_product_uninstall(context); removed != InstallOutcome::Ok)
        return removed;
      answer.emplace(records::RecoveryResponse{"uninstalled", std::nullopt, {}, std::nullopt});
      return InstallOutcome::Ok;
    }
    if (action.kind == records::RecoveryActionKind::Verify) {
      build_verdicts_forget(context);
      // Once the records agree on the build, the answer is the build's own: a build whose
      // release record or executable no longer stands needs repair, whatever part of it failed.
      auto agreed = install_records_agree(context);
      if (!agreed && agreed.error() == InstallOutcome::Conflict) {
        auto unsettled = unsettled_build_judge(context);
        if (!unsettled) return unsettled.error();
        if (*unsettled) {
          // A build read while the process was at its limit of open files is not known to need
          // repair: the step fails for the limit (see write_failure_told).
          if (!(*unsettled)->loads && os::at_open_files_limit()) return InstallOutcome::Storage;
          answer.emplace(records::RecoveryResponse{(*unsettled)->loads ? "verified" : "repairRequired",
                                                   (*unsettled)->identity.version, {}, std::nullopt});
          return InstallOutcome::Ok;
        }
      }
      if (!agreed) return agreed.error();
      auto verified = managed_install_records_verify(context);
      if (!verified && verified.error() == InstallOutcome::Conflict) return InstallOutcome::Conflict;
      const bool loads = verified && installed_build_load_keeping_verdict(context, verified->identity).has_value();
      if (!loads && os::at_open_files_limit()) return InstallOutcome::Storage;
      answer.emplace(records::RecoveryResponse{loads ? "verified" : "repairRequired", agreed->identity.version, {},
                                               std::nullopt});
      return InstallOutcome::Ok;
    }
    auto verified = managed_install_records_verify(context);
    // A release that cannot be had concerns a repair, not these actions.
    if (!verified) return verified.error().because(OutcomeCause::None);
    // Without a way to run it the action cannot be answered at all.
    if (!settings_action) return InstallOutcome::Unavailable;
    answer.emplace(settings_action(context.store()->root_directory(), verified->identity.version));
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return std::move(*answer);
}

Result<std::vector<std::string>, Outcome> removal_strangers(const ManagedRootContext& context) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard || !context.versions()) return refuse(InstallOutcome::Verification);
  auto strangers = catalog::version_strangers(guard->store()->fs(), *context.versions());
  if (!strangers) return refuse(InstallOutcome::Storage);
  // Named as a person can read them, whatever bytes the names hold.
  for (std::string& stranger : *strangers) stranger = display_text(stranger);
  return std::move(*strangers);
}

namespace {

// The bodies of the reads below, for a caller in the exclusive section.
Outcome uninstalled_digest_in(const ManagedRootContext& context, std::optional<std::string>& digest) {
  auto transaction = managed_install_transaction_read(*context.store());
  if (!transaction) return transaction.error();
  if (!*transaction || (*transaction)->phase != TransactionPhase::Uninstalled) return InstallOutcome::Ok;
  const Transaction& t = **transaction;
  auto current = current_install_resolve(context);
  if (!current) return current.error();
  if (*current) return InstallOutcome::Verification;
  switch (pending_install_intent_present(context.handle())) {
    case IntentPresence::None: break;
    case IntentPresence::Present: return InstallOutcome::Ok;  // a new install has begun
    case IntentPresence::Unknown: return intent_unreadable();
  }
  auto floor = ZEL_TRY_AS(accepted_floor_read(context.handle()), InstallOutcome::Verification);
  if (floor < t.candidate.release_sequence) return InstallOutcome::Verification;
  auto accepted = accepted_manifest_digest_read(context.handle());
  if (!accepted || !*accepted) return InstallOutcome::Verification;
  // The removed build set the floor, or a later accepted release did whose attempt ended
  // without replacing it; that release is the one offered again.
  if (floor == t.candidate.release_sequence && (!t.manifest_sha256 || **accepted != *t.manifest_sha256))
    return InstallOutcome::Verification;
  digest = **accepted;
  return InstallOutcome::Ok;
}

// `accepted`: the accepted record as the caller has just read it. `installed`: the current build as
// the caller has just read it in the same hold of the root. Its release, read from its version
// folder, is the one that folder gives when it sets the floor (no other folder can: the floor's
// sequence and digest name one artifact, which has one folder).
Outcome accepted_release_in(const ManagedRootContext& context,
                            const std::optional<records::ReleaseManifest>& remembered,
                            std::optional<records::ReleaseManifest>& found, const records::AcceptedSequence& accepted,
                            const ResolvedInstall* installed = nullptr) {
  const std::uint64_t floor = accepted.greatest_accepted_sequence;
  const std::optional<std::string>& digest = accepted.highest_accepted_manifest_sha256;
  if (!digest) return InstallOutcome::Ok;
  const auto sets_floor = [&](const records::ReleaseManifest& release) {
    return release.release_sequence == floor && release_manifest_sha256(release) == *digest &&
           release_manifest_verify_signature(release, context.manifest_key());
  };
  if (installed != nullptr && sets_floor(installed->release)) {
    found = installed->release;
    return InstallOutcome::Ok;
  }
  os::FileSystem& fs = context.store()->fs();
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return InstallOutcome::Storage;
  for (const std::string& name : *names) {
    if (catalog::version_folder_sequence(name) != floor) continue;
    auto directory = catalog::open_child_directory(fs, *context.versions(), name, false);
    if (!directory) continue;
    // A damaged record is judged by the user's checks, not here.
    auto release = release_json_read(fs, *directory);
    if (release && sets_floor(*release)) {
      found = std::move(*release);
      return InstallOutcome::Ok;
    }
  }
  // Removed with its build, or damaged since it was read.
  if (remembered && sets_floor(*remembered)) found = remembered;
  return InstallOutcome::Ok;
}

Outcome install_detail_in(const ManagedRootContext& context, const ExclusiveScope& scope, CurrentInstallDetail& detail) {
  auto current = current_install_resolve(context);
  if (!current) return current.error();
  if (*current) {
    detail.identity = (*current)->identity;
    detail.release_notes = (*current)->release.release_notes;
  }
  detail.user_run = scope.record.user_run;
  return InstallOutcome::Ok;
}

}  // namespace

Result<std::optional<std::string>, Outcome> uninstalled_state_read(const ManagedRootContext& context) {
  std::optional<std::string> digest;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::NotRequired, [&](ExclusiveScope&) {
    return uninstalled_digest_in(context, digest);
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return digest;
}

Result<std::optional<records::ReleaseManifest>, Outcome> accepted_release_read(
    const ManagedRootContext& context, const std::optional<records::ReleaseManifest>& remembered) {
  std::optional<records::ReleaseManifest> found;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::NotRequired, [&](ExclusiveScope&) -> Outcome {
    auto accepted = ZEL_TRY_AS(accepted_record_read(context.handle()), InstallOutcome::Verification);
    return accepted_release_in(context, remembered, found, accepted);
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return found;
}

Result<CheckStandings, Outcome> check_standings_read(const ManagedRootContext& context, ManagedRootGuard entered,
                                                     const std::optional<records::ReleaseManifest>* remembered,
                                                     ExclusiveEntry* entry) {
  CheckStandings standings;
  const Outcome outcome = managed_root_exclusive(
      context, IdleRequirement::NotRequired, std::move(entered), [&](ExclusiveScope&) -> Outcome {
        // A feed check looks once a minute: the build's last full verification answers for it while
        // nothing it rested on has moved.
        auto current = current_install_resolve_kept(context);
        if (!current) return current.error();
        if (*current) standings.installed = (*current)->identity;
        // One read of the accepted record gives the floor and its digest to every part below.
        const auto accepted = ZEL_TRY_AS(accepted_record_read(context.handle()), InstallOutcome::Verification);
        standings.floor = accepted.greatest_accepted_sequence;
        if (remembered == nullptr) return InstallOutcome::Ok;
        std::optional<std::string> digest;
        if (const Outcome read = uninstalled_digest_in(context, digest); read != InstallOutcome::Ok) return read;
        standings.uninstalled_digest = std::move(digest);
        // Where it cannot be read, the caller goes on without it.
        std::optional<records::ReleaseManifest> found;
        if (accepted_release_in(context, *remembered, found, accepted, *current ? &**current : nullptr) ==
            InstallOutcome::Ok)
          standings.accepted_release = std::move(found);
        return InstallOutcome::Ok;
      },
      entry);
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return standings;
}

Result<std::optional<records::InstalledIdentity>, Outcome> installed_identity_best_known(
    const ManagedRootContext& context) {
  if (auto detail = current_install_detail_read(context)) return detail->identity;
  if (auto verified = managed_product_verify(context)) return std::optional(verified->identity);
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  const InstallView view = current_install_view(context);
  // Nothing is installed only where the pointer says so: one the system would not let be read
  // (out of descriptors, say) tells nothing.
  if (!view.identity) {
    if (auto pointer = current_pointer_read(*context.store()); !pointer && pointer.error() == InstallOutcome::Storage)
      return unexpected(pointer.error());
  }
  return view.identity;
}

Result<CurrentInstallGlance, Outcome> current_install_glance(const ManagedRootContext& context) {
  ManagedRootGuard guard = managed_root_enter_to_read(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  const os::RefusalScope scope;
  const os::UserScope user;
  InstallView view = current_install_view(context);
  // A record or a build that could not be read while the process was at its limit of open files
  // is not known to be gone or damaged: the glance cannot tell.
  if ((!view.identity || view.repair_required) && os::at_open_files_limit())
    return FailedOutcome{refusal_told(InstallOutcome::Storage, os::Refusal{os::RefusalKind::OpenFiles, {}})};
  return CurrentInstallGlance{std::move(view), context.record().user_run_seen()};
}

Result<CurrentInstallDetail, Outcome> current_install_detail_read(const ManagedRootContext& context) {
  CurrentInstallDetail detail;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::NotRequired, [&](ExclusiveScope& scope) {
    return install_detail_in(context, scope, detail);
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return detail;
}

namespace {

// The body of install_records_stand, for a caller that has entered the root.
bool records_stand_in(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  if (!context.versions()) return false;
  // Each written whole by a rename: read without the locks of the steps that write them.
  const auto record_reads = [&](std::string_view name, std::uint64_t cap, const auto& parses) {
    auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), name, cap);
    return bytes && (!*bytes || parses(**bytes));
  };
  const auto text = [](const catalog::Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  auto pointer = current_pointer_read(store);
  auto transaction = managed_install_transaction_read(store);
  auto floor = accepted_sequence_read(store, context.handle().root_path);
  if (!pointer || !floor || !transaction ||
      !record_reads(records::kUpdateJournalFileName, records::kUpdateJournalMaxBytes,
                    [](const catalog::Bytes& bytes) { return update_journal_parse(bytes).has_value(); }) ||
      !record_reads(records::kManagedRepairFileName, records::kManagedRepairMaxBytes,
                    [&](const catalog::Bytes& bytes) { return records::deserialize_repair_intent(text(bytes)).has_value(); }))
    return false;
  // Without a pointer the transaction must say nothing is installed; with one, it must be there.
  if (!*pointer) {
    const Transaction* t = *transaction ? &**transaction : nullptr;
    return !t || t->phase == TransactionPhase::Uninstalled ||
           (!t->previous.identity &&
            (t->phase == TransactionPhase::Staged || t->phase == TransactionPhase::Intent ||
             t->phase == TransactionPhase::Directory || t->phase == TransactionPhase::RollbackPending ||
             t->phase == TransactionPhase::AbsenceRestored || t->phase == TransactionPhase::Abandoned));
  }
  if (!*transaction) return false;
  auto folder = store.fs().fstatat(context.versions()->fd(), version_directory_name(**pointer).c_str());
  if (!folder && folder.error().code == ENOENT) return false;
  const records::InstalledIdentity& installed = **pointer;
  if (floor->greatest_accepted_sequence < installed.release_sequence) return false;
  // The floor must still name what is installed, as the launch's acceptance asks: an attempt's
  // intent as its transaction records it, the published build's manifest digest where the build
  // sets the floor, the kept build where it is below it. A record that still parses with one of
  // these changed would otherwise refuse checks, launches or removal until the next start mends it.
  const Transaction& t = **transaction;
  if (!pending_intent_agrees(*floor, t)) return false;
  const bool published = t.candidate == installed &&
                         (t.phase == TransactionPhase::Pointer || t.phase == TransactionPhase::Qualified);
  if (floor->greatest_accepted_sequence == installed.release_sequence)
    return !published || !t.manifest_sha256 || !floor->highest_accepted_manifest_sha256 ||
           floor->highest_accepted_manifest_sha256 == t.manifest_sha256;
  // Which release the build has is the opening's to read; the running check leaves that case to it.
  return kept_build_named(*floor, installed, true);
}

}  // namespace

bool install_records_stand(const ManagedRootContext& context, ManagedRootGuard* entered) {
  const os::UserScope user;
  // Entering verifies the root itself.
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard || !records_stand_in(context)) return false;
  if (entered) *entered = std::move(guard);
  return true;
}

Result<std::optional<records::UpdateJournalRecord>, Outcome> update_journal_read_current(
    const ManagedRootHandle& handle) {
  ManagedRootGuard guard = managed_root_enter(handle);
  if (!guard) return refuse(InstallOutcome::Unavailable);
  return update_journal_read(handle);
}

Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_store_open(
    os::FileSystem& fs, const Clock& clock, catalog::InstallRoot root, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, bool new_root, ManifestKey manifest_key) {
  auto store = ManagedRootStore::create(fs, clock, std::move(root));
  auto opening = managed_root_enter_verified(store, 1);
  if (!opening) return refuse(InstallOutcome::Verification);
  // The opening is an active user until it returns, whatever the path.
  struct Leave {
    ManagedRootStore& store;
    ~Leave() { managed_root_leave(store); }
  } leave{*opening};
  auto handle = managed_root_handle_new(store, 1);
  if (!handle) return refuse(InstallOutcome::Verification);
  auto context = std::make_unique<ManagedRootContext>(*handle, std::move(source), store, std::move(official),
                                                      std::move(manifest_key));
  // Records left unreadable by damage from outside are rebuilt or taken away before any step
  // reads them.
  if (!new_root) ZEL_OUTCOME(managed_root_records_mend(*context));
  const Outcome recovered =
      managed_root_exclusive(*context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
        // Attempts that no step would ever take up are ended first: one left staged is
        // abandoned, one qualified has its intent completed, one whose rollback is pending is
        // rolled back. Where that fails the user's Check
        // files, Repair and Remove app still judge the root as it stands.
        if (!new_root) {
          discard_failure(staged_attempt_abandon(*context), "the staged attempt is then left as it was");
          discard_failure(qualified_attempt_complete(*context), "the intent is then left as it was");
          discard_failure(pending_rollback_finish(*context), "the rollback then stays pending");
        }
        auto transaction = managed_install_transaction_read(*store);
        if (!transaction) return transaction.error();
        // What earlier runs left in "staging" and no attempt needs goes before anyone starts.
        staging_leftovers_remove(*context, *transaction);
        superseded_builds_remove(*context, *transaction);
        if (!*transaction) return InstallOutcome::Ok;
        const TransactionPhase phase = (*transaction)->phase;
        if (phase != TransactionPhase::Uninstalling && phase != TransactionPhase::Uninstalled) return InstallOutcome::Ok;
        return uninstall_complete(*context, **transaction);
      });
  if (recovered != InstallOutcome::Ok) return unexpected(recovered);
  const Outcome repaired = managed_product_repair(*context);
  if (repaired != InstallOutcome::Ok) return unexpected(repaired);

  std::optional<records::InstalledIdentity> current;
  const Outcome resolved = managed_root_exclusive(*context, IdleRequirement::NotRequired, [&](ExclusiveScope&) -> Outcome {
    auto resolved_install = current_install_resolve(*context);
    if (resolved_install) {
      if (*resolved_install) current = (*resolved_install)->identity;
      return InstallOutcome::Ok;
    }
    if (new_root) return resolved_install.error();
    auto verified = managed_install_records_verify(*context);
    if (verified) {
      current = verified->identity;
      return InstallOutcome::Ok;
    }
    // A build whose own files no longer stand (its executable or its release record), while the
    // install's records agree on it, is opened all the same: it is shown as needing repair, and
    // the user checks, repairs or removes it. Refusing the root would leave nothing that could.
    auto agreed = install_records_agree(*context);
    if (!agreed && agreed.error() == InstallOutcome::Conflict) {
      // So is the build an attempt that never ended began from, or published, when its files
      // were damaged: the job takes the attempt up, the user checks, repairs or removes the build.
      auto unsettled = unsettled_build_judge(*context);
      if (unsettled && *unsettled) {
        current = (*unsettled)->identity;
        return InstallOutcome::Ok;
      }
    }
    if (!agreed) return verified.error();
    if (!update_journal_read(context->handle())) return InstallOutcome::Verification;
    current = agreed->identity;
    return InstallOutcome::Ok;
  });
  if (resolved != InstallOutcome::Ok) return unexpected(resolved);
  if (new_root && current) return refuse(InstallOutcome::Verification);
  ZEL_TRY_AS(accepted_floor_read(context->handle()), InstallOutcome::Verification);
  return context;
}

namespace {

using AdoptLayout = Result<std::unique_ptr<catalog::ManagedRoot>, catalog::CatalogError> (*)(os::FileSystem&,
                                                                                            catalog::ManagedRootLayout);

Result<std::unique_ptr<ManagedRootContext>, Outcome> adopt_and_open(
    AdoptLayout adopt, bool new_root, os::FileSystem& fs, const Clock& clock, catalog::ManagedRootLayout layout,
    std::optional<ReleaseSource> source, std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key) {
  auto adopted = adopt(fs, std::move(layout));
  if (!adopted) return refuse(InstallOutcome::Storage);
  return managed_root_store_open(fs, clock, catalog::InstallRoot{catalog::InstallRoot::Managed{std::move(*adopted)}},
                                 std::move(source), std::move(official), new_root, std::move(manifest_key));
}

}  // namespace

Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_store_from_root(
    os::FileSystem& fs, const Clock& clock, catalog::ManagedRootLayout layout, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key) {
  return adopt_and_open(&catalog::adopt_existing_managed_root, false, fs, clock, std::move(layout), std::move(source),
                        std::move(official), std::move(manifest_key));
}

Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_attach(
    os::FileSystem& fs, const Clock& clock, catalog::ManagedRootLayout layout, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key) {
  return adopt_and_open(&catalog::adopt_new_managed_root, true, fs, clock, std::move(layout), std::move(source),
                        std::move(official), std::move(manifest_key));
}

}  // namespace zel::update

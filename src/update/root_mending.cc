#include "update/root_mending.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "catalog/managed_executable.h"
#include "catalog/managed_root.h"
#include "catalog/pinned_files.h"
#include "catalog/root_table.h"
#include "os/file_access.h"
#include "os/file_identity.h"
#include "os/refusal.h"
#include "update/accepted_sequence.h"
#include "update/install_files.h"
#include "update/install_transaction.h"
#include "update/release_manifest.h"
#include "update/update_journal.h"
#include "update/write_failure.h"

namespace zel::update {
namespace {

using records::Transaction;
using records::TransactionPhase;

struct FoundBuild {
  records::InstalledIdentity identity;
  // Its signed release; none for a build whose release record no longer verifies, known only by
  // a standing record that names it (see VersionsSurvey::named).
  std::optional<records::ReleaseManifest> release;
  // Its executable verifies too; otherwise the build is one a repair mends from its release.
  bool intact = false;
};

// A folder of our name in "versions", as far as it still shows its build: its release record, when
// that verifies against a signed release that names the folder, and its executable's file, when a
// file of one name is there.
struct BuildFolder {
  std::string name;
  std::optional<records::ReleaseManifest> release;
  std::optional<records::NativeFileIdentity> executable;
};

// What "versions" still shows: the builds whose release record verifies against a signed release
// with their executable intact or in need of repair, and the highest release whose signed record
// names its folder (it was accepted before it was staged). Besides, every folder of our name as
// far as it still shows its build: a build whose release record or executable is gone is still the
// installed one when a record that reads (the pointer or the transaction) names it, as when only
// that one file was damaged; Repair then mends it.
struct VersionsSurvey {
  std::vector<FoundBuild> builds;
  std::optional<records::ReleaseManifest> highest_release;
  std::vector<BuildFolder> folders;

  const FoundBuild* find(const records::InstalledIdentity& identity) const {
    for (const FoundBuild& build : builds)
      if (build.identity == identity) return &build;
    return nullptr;
  }
  // The build `identity` (a record's) names, as its folder shows it: found whole or in need of
  // repair; else with its release verified and its executable gone (the identity the record
  // gives) or another file in its place (the file there); else with its release record gone and
  // the very file the record names. None when its folder is gone, or shows neither the build's
  // release nor its file.
  std::optional<FoundBuild> named(const records::InstalledIdentity& identity) const {
    if (const FoundBuild* found = find(identity)) return *found;
    if (!records::installed_identity_check(identity)) return std::nullopt;
    const std::string name = version_directory_name(identity);
    for (const BuildFolder& folder : folders) {
      if (folder.name != name) continue;
      if (folder.release) {
        if (!release_names_build(*folder.release, identity)) return std::nullopt;
        if (!folder.executable) return FoundBuild{identity, folder.release, false};
        // Another file than the record names: the build as its folder shows it.
        for (const FoundBuild& build : builds)
          if (version_directory_name(build.identity) == name) return build;
        return std::nullopt;
      }
      if (folder.executable == identity.file_identity) return FoundBuild{identity, std::nullopt, false};
    }
    return std::nullopt;
  }

 private:
  static bool release_names_build(const records::ReleaseManifest& release, const records::InstalledIdentity& identity) {
    return release.product_id == identity.product_id && release.version == identity.version &&
           release.release_sequence == identity.release_sequence && release.artifact.sha256 == identity.sha256 &&
           release.artifact.byte_length == identity.byte_length;
  }
};

// The identity of the folder's executable, when a file of one name is there (damaged or not); its
// bytes are not read.
std::optional<records::NativeFileIdentity> executable_on_disk(os::FileSystem& fs,
                                                              const catalog::PinnedDirectory& directory) {
  auto held = fs.openat(directory.fd(), std::string(kExecutableName).c_str(), O_PATH | os::kNoFollow, 0);
  if (!held) return std::nullopt;
  auto st = fs.fstat(held->get());
  auto identity = os::file_identity(fs, held->get());
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 || !identity) return std::nullopt;
  return catalog::native_file_identity(*identity);
}

// The build's identity as its release and the executable's file show it, when that file is
// there (damaged or not); the executable's bytes are not read.
std::optional<records::InstalledIdentity> identity_on_disk(os::FileSystem& fs, const catalog::PinnedDirectory& directory,
                                                           const records::ReleaseManifest& release) {
  const auto file = executable_on_disk(fs, directory);
  if (!file) return std::nullopt;
  return records::InstalledIdentity{release.product_id,        release.version,
                                    release.release_sequence,  release.artifact.sha256,
                                    release.artifact.byte_length, *file};
}

VersionsSurvey versions_survey(const ManagedRootContext& context) {
  VersionsSurvey survey;
  os::FileSystem& fs = context.store()->fs();
  if (!context.versions()) return survey;
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return survey;
  for (const std::string& name : *names) {
    if (!catalog::version_folder_sequence(name)) continue;
    auto directory = catalog::open_child_directory(fs, *context.versions(), name, false);
    if (!directory) continue;
    auto release = release_json_read(fs, *directory);
    const bool verifies = release && release->product_id == kManagedProductId &&
                          release_manifest_verify_signature(*release, context.manifest_key()) &&
                          std::to_string(release->release_sequence) + "-" + release->artifact.sha256 == name;
    survey.folders.push_back(BuildFolder{name, verifies ? std::optional(*release) : std::nullopt,
                                         executable_on_disk(fs, *directory)});
    if (!verifies) continue;
    if (!survey.highest_release || survey.highest_release->release_sequence < release->release_sequence)
      survey.highest_release = *release;
    // Hashed into the root's memo: the opening verifies the current build next and reuses it.
    if (auto executable = catalog::verify_version_executable(fs, *directory, release_facts(*release),
                                                             &context.store()->image_digests())) {
      const records::InstalledIdentity identity{release->product_id,
                                                release->version,
                                                release->release_sequence,
                                                release->artifact.sha256,
                                                release->artifact.byte_length,
                                                catalog::native_file_identity(executable->identity)};
      if (installed_build_load(context, identity)) {
        survey.builds.push_back(FoundBuild{identity, std::move(*release), true});
        continue;
      }
    }
    if (auto identity = identity_on_disk(fs, *directory, *release))
      survey.builds.push_back(FoundBuild{*identity, std::move(*release), false});
  }
  return survey;
}

// Nothing is changed for what a read that the process's limit of open files cut short seemed to
// show: a record that could not be opened is not gone, a build that could not be read is not
// damaged. The mending then fails for the limit, and a later opening judges the root again.
Outcome judged_whole(const os::OpenFilesLimitWatch& watch) {
  if (!watch.met()) return InstallOutcome::Ok;
  return refusal_told(InstallOutcome::Storage, os::Refusal{os::RefusalKind::OpenFiles, {}});
}

Outcome set_aside(const ManagedRootStore& store, int folder_fd, std::string_view name) {
  return catalog::set_aside_entry(store.fs(), folder_fd, name) ? InstallOutcome::Ok : InstallOutcome::Storage;
}

// A transaction after which the pointer must name a build: one published, or an attempt over a
// build it began from that has not moved the pointer or moved it back.
bool needs_pointer(const Transaction& t) {
  switch (t.phase) {
    case TransactionPhase::Pointer:
    case TransactionPhase::Qualified:
      return true;
    case TransactionPhase::Staged:
    case TransactionPhase::Intent:
    case TransactionPhase::Directory:
    case TransactionPhase::Abandoned:
    case TransactionPhase::RolledBack:
      return t.previous.identity.has_value();  // still, or again, on the build it began from
    default:
      return false;
  }
}

// The build the install stands on when its pointer or transaction was lost (null): the one the
// standing record names, else the highest that verifies and that the floor (when it can be
// read) admits.
std::optional<FoundBuild> installed_build_choose(const VersionsSurvey& survey,
                                                 const std::optional<records::InstalledIdentity>* pointer,
                                                 const std::optional<Transaction>* transaction,
                                                 std::optional<std::uint64_t> floor) {
  if (pointer) {
    if (!*pointer) return std::nullopt;  // the pointer says nothing is installed
    if (auto found = survey.named(**pointer)) return found;
  }
  if (transaction && *transaction) {
    const Transaction& t = **transaction;
    switch (t.phase) {
      case TransactionPhase::Uninstalling:
      case TransactionPhase::Uninstalled:
        return std::nullopt;
      case TransactionPhase::Pointer:
      case TransactionPhase::Qualified:
        if (auto found = survey.named(t.candidate)) return found;
        break;
      default:
        // An attempt that has not moved the pointer yet, or moved it back: the build it began
        // from, or none.
        if (!t.previous.identity) return std::nullopt;
        if (auto found = survey.named(*t.previous.identity)) return found;
        break;
    }
  }
  // The highest build the floor admits, one whose executable a repair mends included: a newer
  // build is never given up for an older one while its release still verifies. An intact build
  // goes before a damaged one of the same release.
  const FoundBuild* best = nullptr;
  for (const FoundBuild& build : survey.builds) {
    if (floor && *floor != 0 && build.identity.release_sequence > *floor) continue;
    const auto rank = [](const FoundBuild& b) { return std::pair(b.identity.release_sequence, b.intact); };
    if (!best || rank(*best) < rank(build)) best = &build;
  }
  return best ? std::optional(*best) : std::nullopt;
}

// The transaction of a build that is installed and qualified, as a finished install leaves it,
// with the digest of the build's manifest.
Transaction settled_transaction(const FoundBuild& build, std::uint64_t attempt,
                                std::optional<std::string> manifest_digest) {
  Transaction t;
  t.schema_version = 3;
  t.phase = TransactionPhase::Qualified;
  t.candidate = build.identity;
  t.job = job_name_now();
  t.attempt = std::max<std::uint64_t>(attempt, 1);
  t.manifest_sha256 = std::move(manifest_digest);
  t.purpose = records::InstallPurpose::Install;
  return t;
}

bool transaction_names(const Transaction& t, const records::InstalledIdentity& identity) {
  const bool published = t.candidate == identity && t.phase == TransactionPhase::Qualified;
  const bool kept = (t.phase == TransactionPhase::Abandoned || t.phase == TransactionPhase::RolledBack) &&
                    t.previous.identity == identity && t.purpose != records::InstallPurpose::Recheck;
  return published || kept;
}

// A repair's intent that cannot be read, or names a build whose folder is gone, can be completed by
// nothing: it goes, and the pointer and the transaction are judged as they stand.
Outcome repair_intent_mend(const ManagedRootContext& context, const os::OpenFilesLimitWatch& watch) {
  const ManagedRootStore& store = *context.store();
  auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), records::kManagedRepairFileName,
                                               records::kManagedRepairMaxBytes);
  if (bytes && !*bytes) return InstallOutcome::Ok;
  if (bytes) {
    auto intent = records::deserialize_repair_intent(
        std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
    if (intent && intent->schema_version == 1 && (intent->completed || records::repair_intent_check(*intent))) {
      if (intent->completed) return InstallOutcome::Ok;
      auto folder = store.fs().fstatat(context.versions()->fd(), version_directory_name(intent->previous).c_str());
      if (folder || folder.error().code != ENOENT) return InstallOutcome::Ok;
    }
  }
  ZEL_OUTCOME(judged_whole(watch));
  return set_aside(store, store.root_directory().fd(), records::kManagedRepairFileName);
}

Outcome journal_mend(const ManagedRootStore& store, const ManagedRootHandle& handle,
                     const os::OpenFilesLimitWatch& watch) {
  auto lock = take_install_lock(store, handle.root_path, InstallLock::Journal);
  if (!lock) return InstallOutcome::Unavailable;
  auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), records::kUpdateJournalFileName,
                                               records::kUpdateJournalMaxBytes);
  if (bytes && (!*bytes || update_journal_parse(**bytes))) return InstallOutcome::Ok;
  // What it held (an offer, a confirmed release) is asked of the feed again.
  ZEL_OUTCOME(judged_whole(watch));
  return set_aside(store, store.root_directory().fd(), records::kUpdateJournalFileName);
}

// Removes, by their names, the version folders above the installed build: what an attempt
// whose transaction was lost left there, which nobody can take up and which a new attempt for
// that release needs out of its way. Its release stays accepted; the floor keeps it.
void folders_above_remove(const ManagedRootContext& context, std::uint64_t installed_sequence) {
  os::FileSystem& fs = context.store()->fs();
  auto names = catalog::list_every_directory_name(fs, *context.versions());
  if (!names) return;
  for (const std::string& name : *names) {
    const auto sequence = catalog::version_folder_sequence(name);
    if (!sequence || *sequence <= installed_sequence) continue;
    auto directory = catalog::open_child_directory(fs, *context.versions(), name, true);
    if (!directory || !catalog::version_directory_removable(fs, *directory)) continue;
    discard_failure(catalog::remove_version_directory(fs, std::move(*directory)),
                    "a folder that stays is one more for the removal to take");
  }
}

// Pointer and transaction: rebuilt for the chosen build when either cannot be read, when the
// pointer names a build whose folder is gone, or when it is missing while the transaction needs
// it; the transaction also when it does not account for the chosen build.
struct MendedInstall {
  std::optional<FoundBuild> installed;
  bool transaction_rebuilt = false;  // an attempt it recorded, if any, can no longer be taken up
  // The release the transaction that was replaced named, and the digest of its manifest: it was
  // accepted, and the floor must still account for it.
  std::optional<std::pair<std::uint64_t, std::optional<std::string>>> replaced;
};

// `floor` and `floor_digest`: the accepted floor and the digest of the manifest that set it, as
// far as its record still reads.
Result<MendedInstall, Outcome> install_records_mend(const ManagedRootContext& context,
                                                                const VersionsSurvey& survey,
                                                                std::optional<std::uint64_t> floor,
                                                                const std::optional<std::string>& floor_digest,
                                                                std::uint64_t last_attempt,
                                                                const os::OpenFilesLimitWatch& watch) {
  const ManagedRootStore& store = *context.store();
  const int root_fd = store.root_directory().fd();
  auto pointer = current_pointer_read(store);
  auto transaction = managed_install_transaction_read(store);
  const auto folder_exists = [&](const records::InstalledIdentity& identity) {
    return store.fs().fstatat(context.versions()->fd(), version_directory_name(identity).c_str()).has_value();
  };
  bool pointer_lost =
      !pointer || (*pointer && !survey.find(**pointer) && !folder_exists(**pointer)) ||
      (!*pointer && transaction && *transaction && needs_pointer(**transaction));
  // A pointer to a build with no transaction at all: the transaction was lost.
  const bool transaction_lost = !transaction || (!*transaction && pointer && *pointer);
  if (!pointer_lost && !transaction_lost) {
    if (*pointer)
      if (const FoundBuild* found = survey.find(**pointer)) return MendedInstall{*found, false};
    return MendedInstall{};
  }
  std::optional<FoundBuild> chosen = installed_build_choose(
      survey, pointer_lost ? nullptr : &*pointer, transaction_lost ? nullptr : &*transaction, floor);
  // The pointer names the chosen build, or it is made again: a pointer to a build no longer there
  // to stand on is no pointer.
  if (!pointer_lost && (*pointer ? !chosen || chosen->identity != **pointer : chosen.has_value())) pointer_lost = true;
  const auto stands_for = [&](const std::optional<FoundBuild>& build) {
    if (transaction_lost) return false;
    if (!*transaction) return !build;
    const Transaction& t = **transaction;
    const bool removal = t.phase == TransactionPhase::Uninstalling || t.phase == TransactionPhase::Uninstalled;
    // An unfinished attempt stays for the job or the opening's recovery to judge, with the
    // pointer it expects; a settled transaction must account for the installed build.
    const bool settled = t.phase == TransactionPhase::Qualified || t.phase == TransactionPhase::Pointer ||
                         t.phase == TransactionPhase::Abandoned || t.phase == TransactionPhase::RolledBack;
    // An attempt begun from a build that is gone, with no other build to stand on, can be taken
    // up by nobody: its records go, and the release it was for is offered again.
    return removal || (!settled && (build || !needs_pointer(t))) ||
           (settled && (build ? transaction_names(t, build->identity) || t.candidate == build->identity
                              : !needs_pointer(t)));
  };
  // The digest of a chosen build's manifest, for a transaction made for it: its release's, or, for
  // a build known only by the records, the floor's when that build set the floor.
  const auto digest_of = [&](const FoundBuild& build) -> std::optional<std::string> {
    if (build.release) return release_manifest_sha256(*build.release);
    if (floor && *floor == build.identity.release_sequence) return floor_digest;
    return std::nullopt;
  };
  bool transaction_stands = stands_for(chosen);
  if (chosen && !chosen->release && !transaction_stands && !digest_of(*chosen)) {
    // Nothing would tell a repair which release that build is: the builds that verify are chosen
    // from instead, and the pointer follows.
    chosen = installed_build_choose(survey, nullptr, nullptr, floor);
    transaction_stands = stands_for(chosen);
    pointer_lost = true;
  }
  ZEL_OUTCOME(judged_whole(watch));
  if (pointer_lost) {
    ZEL_OUTCOME(set_aside(store, root_fd, catalog::kCurrentPointerName));
    if (chosen) ZEL_OUTCOME(current_pointer_write(store, chosen->identity, false));
  }
  // A published build whose files are all gone is recorded as removed: its release is then
  // offered again for a new install, as after the user's own removal.
  if (!transaction_stands && !chosen && transaction && *transaction &&
      ((*transaction)->phase == TransactionPhase::Qualified || (*transaction)->phase == TransactionPhase::Pointer)) {
    Transaction removed = **transaction;
    ZEL_OUTCOME(transaction_uninstalled(store, removed));
    return MendedInstall{chosen, false};
  }
  MendedInstall mended{chosen, !transaction_stands, std::nullopt};
  if (!transaction_stands) {
    std::uint64_t attempt = last_attempt;
    if (transaction && *transaction) {
      attempt = std::max(attempt, (*transaction)->attempt);
      mended.replaced.emplace((*transaction)->candidate.release_sequence, (*transaction)->manifest_sha256);
    }
    ZEL_OUTCOME(set_aside(store, root_fd, records::kManagedInstallFileName));
    if (chosen) {
      ZEL_OUTCOME(transaction_begin(store, std::nullopt, settled_transaction(*chosen, attempt, digest_of(*chosen))));
      folders_above_remove(context, chosen->identity.release_sequence);
    }
  }
  return mended;
}

}  // namespace

Outcome managed_root_records_mend(const ManagedRootContext& context) {
  return managed_root_exclusive(context, IdleRequirement::Required, [&](ExclusiveScope&) -> Outcome {
    const ManagedRootStore& store = *context.store();
    const int root_fd = store.root_directory().fd();
    const os::OpenFilesLimitWatch watch;
    ZEL_OUTCOME(journal_mend(store, context.handle(), watch));
    ZEL_OUTCOME(repair_intent_mend(context, watch));
    const VersionsSurvey survey = versions_survey(context);

    auto lock = take_install_lock(store, context.handle().root_path, InstallLock::Journal);
    if (!lock) return InstallOutcome::Unavailable;
    auto floor_record = accepted_sequence_read(store, context.handle().root_path);
    std::optional<std::uint64_t> floor;
    std::optional<std::string> floor_digest;
    std::uint64_t last_attempt = 0;
    if (floor_record) {
      floor = floor_record->greatest_accepted_sequence;
      floor_digest = floor_record->highest_accepted_manifest_sha256;
      last_attempt = floor_record->last_attempt;
    }
    auto mended = install_records_mend(context, survey, floor, floor_digest, last_attempt, watch);
    if (!mended) return mended.error();
    const std::optional<FoundBuild>& installed = mended->installed;

    // The highest release the root still shows was accepted, and the digest of its manifest.
    std::uint64_t needed = 0;
    std::optional<std::string> digest;
    const auto consider = [&](std::uint64_t sequence, std::optional<std::string> manifest_digest) {
      if (sequence < needed || (sequence == needed && digest)) return;
      needed = sequence;
      digest = std::move(manifest_digest);
    };
    if (survey.highest_release)
      consider(survey.highest_release->release_sequence, release_manifest_sha256(*survey.highest_release));
    if (installed)
      consider(installed->identity.release_sequence,
               installed->release ? release_manifest_sha256(*installed->release) : std::nullopt);
    if (mended->replaced) consider(mended->replaced->first, mended->replaced->second);
    auto transaction = managed_install_transaction_read(store);
    if (transaction && *transaction) {
      consider((*transaction)->candidate.release_sequence, (*transaction)->manifest_sha256);
      last_attempt = std::max(last_attempt, (*transaction)->attempt);
    }
    // An intent whose transaction had to be rebuilt belongs to an attempt nobody can take up.
    const bool orphan_intent = floor_record && floor_record->pending && mended->transaction_rebuilt;
    if (needed == 0 && !orphan_intent) return InstallOutcome::Ok;
    if (floor_record) {
      const records::AcceptedSequence& r = *floor_record;
      const bool accounts = r.greatest_accepted_sequence > needed ||
                            (r.greatest_accepted_sequence == needed &&
                             (!digest || !r.highest_accepted_manifest_sha256 ||
                              r.highest_accepted_manifest_sha256 == digest));
      // A build below the floor stays installed only as one the record names as kept: by the
      // intent of the attempt that began from it, or after it (older releases need no name).
      const bool names_installed =
          !installed || installed->identity.release_sequence >= r.greatest_accepted_sequence ||
          kept_build_named(r, installed->identity, installed->release && installed->release->schema_version == 2);
      // An intent its own transaction no longer bears out is taken from the transaction again.
      const bool intent_agrees = !transaction || !*transaction || pending_intent_agrees(r, **transaction);
      if (accounts && names_installed && intent_agrees && !orphan_intent) return InstallOutcome::Ok;
    }
    // Rebuilt: the floor never goes below what the record still said.
    records::AcceptedSequence rebuilt;
    rebuilt.schema_version = 3;
    rebuilt.product_id = std::string(kManagedProductId);
    rebuilt.greatest_accepted_sequence = needed;
    if (floor_record && floor_record->greatest_accepted_sequence >= needed) {
      rebuilt.greatest_accepted_sequence = floor_record->greatest_accepted_sequence;
      if (floor_record->greatest_accepted_sequence > needed || !digest)
        digest = floor_record->highest_accepted_manifest_sha256;
    }
    rebuilt.last_attempt = std::max<std::uint64_t>(last_attempt, 1);
    rebuilt.highest_accepted_manifest_sha256 = digest;
    // A build below the floor stays installed as one a later accepted release kept.
    if (installed && installed->identity.release_sequence < rebuilt.greatest_accepted_sequence) {
      rebuilt.schema_version = 4;
      rebuilt.retained_launch_sha256 = installed_identity_sha256(installed->identity);
    }
    // An attempt the transaction still records for the release that sets the floor keeps its
    // intent: the job, or the next start, then takes it up as after a stop at that step.
    if (transaction && *transaction && !mended->transaction_rebuilt) {
      const Transaction& t = **transaction;
      const bool unfinished = t.phase == TransactionPhase::Staged || t.phase == TransactionPhase::Intent ||
                              t.phase == TransactionPhase::Directory || t.phase == TransactionPhase::Pointer;
      const std::uint64_t floor_now = rebuilt.greatest_accepted_sequence;
      const bool below = !t.previous.identity || t.previous.identity->release_sequence < floor_now;
      if (unfinished && t.purpose != records::InstallPurpose::Recheck && below && t.attempt >= rebuilt.last_attempt &&
          t.candidate.release_sequence == floor_now && t.manifest_sha256 &&
          t.manifest_sha256 == rebuilt.highest_accepted_manifest_sha256) {
        // As an attempt records its intent: when it ends without replacing the build it began
        // from, that build is named as the one kept.
        rebuilt.schema_version = 4;
        rebuilt.retained_launch_sha256.reset();
        rebuilt.last_attempt = t.attempt;
        rebuilt.pending = records::PendingInstallIntent{*t.manifest_sha256, t.previous, t.attempt,
                                                        records::InstallPurpose::Install};
      }
    }
    ZEL_OUTCOME(judged_whole(watch));
    if (!floor_record) ZEL_OUTCOME(set_aside(store, root_fd, records::kAcceptedSequenceFileName));
    ZEL_TRY_AS(accepted_sequence_write(store, context.handle().root_path, rebuilt), InstallOutcome::Storage);
    return InstallOutcome::Ok;
  });
}

}  // namespace zel::update

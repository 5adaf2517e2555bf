// Work on the managed install as a whole, outside install jobs: checking that the install's
// records agree, uninstalling (crash-safe through the transaction phases "uninstalling" and
// "uninstalled": the phase is written before anything is removed and after everything is gone)
// and the opening of the store at start-up, which finishes an interrupted uninstall before it
// hands the root out. Each runs inside the exclusive section on a blocking thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "catalog/managed_root.h"
#include "catalog/pinned_directory.h"
#include "records/command_requests.h"
#include "records/recovery_response.h"
#include "update/backup_failure.h"
#include "update/install_files.h"
#include "update/managed_root_store.h"

namespace zel::update {

struct VerifiedRecords {
  records::InstalledIdentity identity;
  records::ReleaseManifest release;
};

// The pointer and the transaction agree on the installed build, and no attempt is pending: the
// transaction published it (qualified), or is a later attempt that began from it and ended
// without replacing it.
struct AgreedRecords {
  records::InstalledIdentity identity;
  records::Transaction transaction;
  bool published = false;
};
Result<AgreedRecords, Outcome> install_records_agree(const ManagedRootContext& context);

// Those records, the build's signed release, the accepted floor and the update journal agree;
// the executable is not read.
// `known`: a signed release from elsewhere (the feed) that stands in for the build's own release
// record where that no longer stands, when it names the build and is the release the install
// recorded.
Result<VerifiedRecords, Outcome> managed_install_records_verify(
    const ManagedRootContext& context, const std::optional<records::ReleaseManifest>& known = std::nullopt);

// Every entry of "versions": a "<sequence>-<sha256>" folder of the executable and its signed
// release, named after that release, not above the accepted floor; opened for removal. When
// finishing an uninstall, an empty folder it left behind is collected too.
Result<std::vector<catalog::PinnedDirectory>, Outcome> version_directories_collect(
    const ManagedRootContext& context, bool finishing_uninstall);

// The entries a removal refuses over because the launcher never makes them (the cause
// Strangers): in "versions" and in each build's folder there, relative to the root ("versions/junk",
// "versions/<build>/notes.txt"), all of them, byte-sorted and then given as display text (a name
// that is not UTF-8 or breaks the line escaped). Nothing of them is ever removed.
Result<std::vector<std::string>, Outcome> removal_strangers(const ManagedRootContext& context);

// Uninstalling -> pointer and version folders removed -> uninstalled.
Outcome managed_product_uninstall(const ManagedRootContext& context);
Outcome uninstall_complete(const ManagedRootContext& context, records::Transaction transaction);

// Finishes a repair whose executable was replaced but whose records still name the old file:
// transaction, pointer, then the intent marked completed. Ok when there is nothing to finish or
// the replacement never happened. First the temporaries a repair cut off by a kill left in the
// version folders go.
Outcome repair_intent_complete(const ManagedRootContext& context);

enum class RepairResult { Verified, Repaired };
// Repairs the current build's executable from verified artifact bytes of its own release, after
// backing up the settings; the build is only rewritten when it no longer loads.
Result<RepairResult, Outcome> managed_product_repair_artifact(const ManagedRootContext& context,
                                                                     const records::InstalledIdentity& expected,
                                                                     const records::ReleaseManifest& release,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     const std::function<bool()>& backup_settings);

// The build "current.json" names while an attempt never ended and no job is at work on it (the
// attempt's own build, published but its health check came to no verdict or its rollback is
// still to be done; or the build it began from, which it never replaced; or an attempt accepted
// but cut off before its transaction), and whether its files load: the transaction must name it
// as its candidate or as the build it began from. Check files judges such a build by its files;
// Repair has nothing to mend when they load. None for any other state.
struct UnsettledBuild {
  records::InstalledIdentity identity;
  bool loads = false;
};
Result<std::optional<UnsettledBuild>, Outcome> managed_product_unsettled_check(
    const ManagedRootContext& context);

// The recovery command's entries. Each runs in the exclusive section and needs the user run idle
// (a build running from the install gives conflict).
// The records verification on its own.
Result<VerifiedRecords, Outcome> managed_product_verify(
    const ManagedRootContext& context, const std::optional<records::ReleaseManifest>& known = std::nullopt);
// Finishes an interrupted repair (ok when there is none to finish), and ends an update that has
// not moved the pointer while the build it began from no longer loads: no job can go on with it,
// and the build is then repaired.
Outcome managed_product_repair(const ManagedRootContext& context);

// A settings action run for the install's root folder and the installed version; the caller
// binds the action, the profile and its files.
using SettingsActionAnswer = Result<records::RecoveryResponse, BackupFailure>;
using SettingsActionRunner =
    std::function<SettingsActionAnswer(const catalog::PinnedDirectory& install_root, std::string_view installed_version)>;
// After finishing an interrupted repair: verify answers "verified" or "repairRequired" with the
// version, uninstall answers "uninstalled"; every other action runs the settings action on a
// verified install and gives its answer unchanged.
Result<SettingsActionAnswer, Outcome> managed_product_recover(const ManagedRootContext& context,
                                                                     const records::RecoveryAction& action,
                                                                     const SettingsActionRunner& settings_action);

// The accepted manifest digest kept by an uninstalled product while no new install has begun;
// none otherwise. Does not need the user run idle.
Result<std::optional<std::string>, Outcome> uninstalled_state_read(const ManagedRootContext& context);

// The signed release that set the accepted floor, as a version folder still keeps it (its
// signature good, its digest the floor's); else `remembered`, a copy read earlier, while its
// digest is still the floor's; none when neither is. A release the platform signed again is
// judged against it, so that it stays the release the launcher accepted. Does not need the user
// run idle.
Result<std::optional<records::ReleaseManifest>, Outcome> accepted_release_read(
    const ManagedRootContext& context, const std::optional<records::ReleaseManifest>& remembered);

// What the product detail shows of the current install.
struct CurrentInstallDetail {
  std::optional<records::InstalledIdentity> identity;
  std::optional<records::ReleaseNotes> release_notes;
  UserRunState user_run = UserRunState::Idle;
};
// The current build verified in full, in the exclusive section.
Result<CurrentInstallDetail, Outcome> current_install_detail_read(const ManagedRootContext& context);

// The installed build's identity as far as anything tells it, for judging feed releases: the
// current build verified in full; when it no longer verifies, the one the install's records
// agree on; when even those cannot be read, the one the pointer names. A damaged build is kept
// for the user to check, repair or remove. Verification when the root cannot be entered.
Result<std::optional<records::InstalledIdentity>, Outcome> installed_identity_best_known(
    const ManagedRootContext& context);

// What a feed check judges a release against, read in one exclusive hold of the root (`entered`,
// a guard the caller has just taken, is taken over): the installed build as
// current_install_detail_read gives it (its last full verification standing in while it was
// intact and nothing it rested on has moved), and the accepted floor; with `remembered`, also the
// digest uninstalled_state_read gives and the release accepted_release_read gives (none in
// `accepted_release` when that one cannot be read). Any failure of the others fails the whole.
struct CheckStandings {
  std::optional<records::InstalledIdentity> installed;
  std::uint64_t floor = 0;
  std::optional<std::string> uninstalled_digest;
  std::optional<std::optional<records::ReleaseManifest>> accepted_release;
};
// With `entry`, how far the exclusive section came is left there (managed_root_exclusive).
Result<CheckStandings, Outcome> check_standings_read(const ManagedRootContext& context, ManagedRootGuard entered,
                                                     const std::optional<records::ReleaseManifest>* remembered,
                                                     ExclusiveEntry* entry = nullptr);

// What the product page's poll shows of the current install, without waiting for any step: the
// records' view with the kept verdict of the build, and the user run state as the record's last
// holder left it. Verification when the root cannot be entered.
struct CurrentInstallGlance {
  InstallView view;
  UserRunState user_run = UserRunState::Idle;
};
Result<CurrentInstallGlance, Outcome> current_install_glance(const ManagedRootContext& context);

// Whether the install's records stand as an opening leaves them, read without taking a lock: the
// root itself passes its checks; the pointer, the transaction, the accepted floor, the update journal
// and a repair's intent each read; the build the pointer names has its folder in "versions"; the
// floor is not below it and still names it (the digests the launch's acceptance compares, an
// attempt's intent as its transaction records it). A record that no longer does while the
// launcher runs is the root changed under it, which an opening mends. Where they stand and
// entered is given, it is left holding the root as the look entered it.
bool install_records_stand(const ManagedRootContext& context, ManagedRootGuard* entered = nullptr);

// The update journal read under a guard; a root that cannot be entered reads as unavailable.
Result<std::optional<records::UpdateJournalRecord>, Outcome> update_journal_read_current(
    const ManagedRootHandle& handle);

// Builds the store over an adopted root and checks it before handing it out: an interrupted
// uninstall is finished, a new root must hold no install, an existing one must resolve (or pass
// the records verification), and the accepted sequence must read.
Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_store_open(
    os::FileSystem& fs, const Clock& clock, catalog::InstallRoot root, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, bool new_root, ManifestKey manifest_key = official_manifest_key());

// The start-up entries: adopt the opened (existing) or just created (new) layout as the managed
// root, then open the store over it. A layout that cannot be adopted gives storage.
Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_store_from_root(
    os::FileSystem& fs, const Clock& clock, catalog::ManagedRootLayout layout, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key = official_manifest_key());
Result<std::unique_ptr<ManagedRootContext>, Outcome> managed_root_attach(
    os::FileSystem& fs, const Clock& clock, catalog::ManagedRootLayout layout, std::optional<ReleaseSource> source,
    std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key = official_manifest_key());

}  // namespace zel::update

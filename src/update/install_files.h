// The three files that keep the managed install crash-safe: the install transaction
// "managed-install.v1.json", the current pointer "current.json" and each version's
// "release.json"; the names of job and version directories; loading and re-verifying an
// installed build; and resolving the current install from the files. Nothing here takes a lock:
// callers hold the current-install record, "ManagedInstall" and, where they write the pointer,
// the commit gate. Blocking calls on the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/managed_executable.h"
#include "catalog/pinned_directory.h"
#include "catalog/pinned_files.h"
#include "records/installed_identity.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

inline constexpr std::string_view kExecutableName = "corvane-overlay.exe";

// "<pid>-<unix nanoseconds>".
std::string job_name(pid_t pid, unsigned __int128 unix_nanoseconds);
// The job name of this process at this moment of the wall clock.
std::string job_name_now();
// "<releaseSequence>-<sha256>".
std::string version_directory_name(const records::InstalledIdentity& identity);

// Absent, the transaction, storage (unreadable or over 16,384 bytes) or verification (does not
// parse or breaks a rule). It is written only through the moves of install_transaction.h.
Result<std::optional<records::Transaction>, Outcome> managed_install_transaction_read(
    const ManagedRootStore& store);

Result<std::optional<records::InstalledIdentity>, Outcome> current_pointer_read(const ManagedRootStore& store);
// The one writer of "current.json". With a gate, the final rename runs only as the gate lets it
// (the publish or the recovery gate); storage when the write failed or the gate refused.
Outcome current_pointer_write(const ManagedRootStore& store, const records::InstalledIdentity& identity,
                                     bool replace_existing, const catalog::PublicationGate* gate = nullptr);


// "release.json" of a version directory: storage when unreadable, verification when absent or
// refused by the manifest reader.
Result<records::ReleaseManifest, Outcome> release_json_read(os::FileSystem& fs,
                                                                   const catalog::PinnedDirectory& directory);

struct LoadedBuild {
  catalog::PinnedDirectory directory;
  catalog::HeldExecutable executable;
  records::InstalledIdentity identity;
  records::ReleaseManifest release;
};

catalog::ReleaseFacts release_facts(const records::ReleaseManifest& release);

// The build's directory, release and executable agree with the identity, and the executable's
// bytes pass the artifact checks of its release under the context's source. A full read and
// hash of the executable each time.
Result<LoadedBuild, Outcome> installed_build_load(const ManagedRootContext& context,
                                                         const records::InstalledIdentity& identity);
// The same, with every file call made through `through`, a layer over the store's own.
Result<LoadedBuild, Outcome> installed_build_load(const ManagedRootContext& context,
                                                  const records::InstalledIdentity& identity, os::FileSystem& through);
Result<std::optional<LoadedBuild>, Outcome> installed_build_load_optional(
    const ManagedRootContext& context, const std::optional<records::InstalledIdentity>& identity);

// Makes the version folder of `identity` hold its name on disk again, and its staging name
// `staged_name` none, by moving it back to staging under that name and in again, each move
// flushed. For a folder whose move in was never confirmed flushed (its transaction never got
// past intent): a failed flush may have dropped either folder's change for good, and no later
// flush of a then clean folder brings it back.
Outcome version_directory_settle(const ManagedRootContext& context, const records::InstalledIdentity& identity,
                                 std::string_view staged_name);

// The release of an installed build is still one this launcher accepts.
Outcome installed_release_check(const ManagedRootContext& context, const records::ReleaseManifest& manifest);

struct ResolvedInstall {
  records::InstalledIdentity identity;
  records::ReleaseManifest release;
};
// None (nothing installed), the current build, or repairRequired when the files disagree.
Result<std::optional<ResolvedInstall>, Outcome> current_install_resolve(const ManagedRootContext& context);
// The same, where the verdict kept for the build stands in for a full verification while it was
// intact and nothing it rested on has moved since (its key, as the file system shows it now).
Result<std::optional<ResolvedInstall>, Outcome> current_install_resolve_kept(const ManagedRootContext& context);

// The current install as its records show it, for frequent reads that only show it (the product
// page's poll): the pointer's identity, the build's release record and the verdict a full
// verification left for the build as it stands (any write to the executable moves its change
// time, which a user cannot set back). The executable is never read or hashed, and no lock is
// taken that a step holds while it reads or hashes a build; a build not yet verified as it
// stands is Unknown and asks for a verification (current_install_verdict_refresh). While the
// files it was read from show the same stamps, the last view is answered without reading them.
InstallView current_install_view(const ManagedRootContext& context);

// Verifies the current build in full when no kept verdict holds for it as it stands, and keeps
// the verdict. Takes no lock: every file it reads is replaced only by renames, and a verdict is
// kept only when nothing moved while it was reached.
void current_install_verdict_refresh(const ManagedRootContext& context);
// Forgets the digests and the verdict kept for the root's builds, so that the next verification
// of each reads and hashes its executable whole: what the user's own check and repair ask for,
// since a file can change without its stamp changing (a failing disk). The next product read
// then waits for that verdict again, unless the check keeps its own (below).
void build_verdicts_forget(const ManagedRootContext& context);
// installed_build_load, whose verdict is then kept for the build as it stood when nothing of it
// moved meanwhile: what the user's own check found is what the product read reports from then
// on, not nothing until another verification.
Result<LoadedBuild, Outcome> installed_build_load_keeping_verdict(const ManagedRootContext& context,
                                                                  const records::InstalledIdentity& identity);

// The root, then staging and versions: verification or storage.
Outcome install_root_verify(const ManagedRootContext& context);

}  // namespace zel::update

#include "update/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>


#include "catalog/path_text.h"
#include "catalog/pinned_files.h"
#include "records/hex_text.h"
#include "os/file_access.h"
#include "os/refusal.h"
#include "records/semver.h"
#include "update/payload_verification.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

using records::Transaction;

std::string_view text_of(const catalog::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool identity_valid(const records::InstalledIdentity& identity) {
  return static_cast<bool>(records::installed_identity_check(identity));
}

}  // namespace

std::string job_name(pid_t pid, unsigned __int128 unix_nanoseconds) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(unix_nanoseconds % 10)));
    unix_nanoseconds /= 10;
  } while (unix_nanoseconds != 0);
  return std::to_string(pid) + "-" + digits;
}

std::string job_name_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(now.tv_nsec);
  return job_name(getpid(), ns);
}

std::string version_directory_name(const records::InstalledIdentity& identity) {
  return std::to_string(identity.release_sequence) + "-" + identity.sha256;
}

Result<std::optional<Transaction>, Outcome> managed_install_transaction_read(const ManagedRootStore& store) {
  auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), records::kManagedInstallFileName,
                                               records::kManagedInstallMaxBytes);
  if (!bytes) return refuse(InstallOutcome::Storage);
  if (!*bytes) return std::optional<Transaction>();
  auto transaction = records::deserialize_transaction(text_of(**bytes));
  if (!transaction || !records::transaction_check(*transaction)) return refuse(InstallOutcome::Verification);
  return std::optional<Transaction>(std::move(*transaction));
}

Result<std::optional<records::InstalledIdentity>, Outcome> current_pointer_read(const ManagedRootStore& store) {
  auto bytes = catalog::read_file_in_directory(store.fs(), store.root_directory(), catalog::kCurrentPointerName,
                                               catalog::kCurrentPointerMaxBytes);
  if (!bytes) return refuse(InstallOutcome::Storage);
  if (!*bytes) return std::optional<records::InstalledIdentity>();
  auto identity = records::deserialize_installed_identity(text_of(**bytes));
  if (!identity) return refuse(InstallOutcome::Verification);
  return std::optional<records::InstalledIdentity>(std::move(*identity));
}

Outcome current_pointer_write(const ManagedRootStore& store, const records::InstalledIdentity& identity,
                                     bool replace_existing, const catalog::PublicationGate* gate) {
  auto text = records::serialize_installed_identity(identity);
  if (!text) return InstallOutcome::Verification;
  auto written = gate != nullptr
                     ? catalog::write_current_pointer_through_gate(store.fs(), store.clock(), store.root_directory(),
                                                                   os::bytes_of(*text), replace_existing, *gate)
                     : catalog::write_file_in_directory(store.fs(), store.clock(), store.root_directory(),
                                                        catalog::kCurrentPointerName, os::bytes_of(*text),
                                                        catalog::kCurrentPointerMaxBytes, replace_existing);
  return written ? InstallOutcome::Ok : InstallOutcome::Storage;
}

Result<records::ReleaseManifest, Outcome> release_json_read(os::FileSystem& fs,
                                                                   const catalog::PinnedDirectory& directory) {
  auto bytes = catalog::read_file_in_directory(fs, directory, catalog::kReleaseRecordName, records::kMaxManifestBytes);
  if (!bytes) return refuse(InstallOutcome::Storage);
  if (!*bytes) return refuse(InstallOutcome::Verification);
  auto manifest = records::parse_release_manifest(text_of(**bytes));
  if (!manifest) return refuse(InstallOutcome::Verification);
  return std::move(*manifest);
}

catalog::ReleaseFacts release_facts(const records::ReleaseManifest& release) {
  return {release.product_id, release.version, release.schema_version, release.artifact.byte_length,
          release.artifact.sha256};
}

Result<LoadedBuild, Outcome> installed_build_load(const ManagedRootContext& context,
                                                         const records::InstalledIdentity& identity) {
  return installed_build_load(context, identity, context.store()->fs());
}

Result<LoadedBuild, Outcome> installed_build_load(const ManagedRootContext& context,
                                                  const records::InstalledIdentity& identity, os::FileSystem& fs) {
  if (!identity_valid(identity)) return refuse(InstallOutcome::Verification);
  const ManagedRootStore& store = *context.store();
  if (!context.versions()) return refuse(InstallOutcome::Storage);
  auto directory = catalog::open_child_directory(fs, *context.versions(), version_directory_name(identity), false);
  if (!directory) return refuse(InstallOutcome::Storage);
  auto release = release_json_read(fs, *directory);
  if (!release) return unexpected(release.error());
  if (release->product_id != identity.product_id || release->version != identity.version ||
      release->release_sequence != identity.release_sequence || release->artifact.sha256 != identity.sha256 ||
      release->artifact.byte_length != identity.byte_length)
    return refuse(InstallOutcome::Verification);
  // One pass over the executable gives the digests every check below compares; a build whose
  // files did not change since an earlier pass is not read again.
  catalog::ImageDigestMemo* memo = &store.image_digests();
  auto executable = catalog::verify_version_executable(fs, *directory, release_facts(*release), memo);
  if (!executable) return refuse(InstallOutcome::Storage);
  if (executable->identity.volume_serial != identity.file_identity.volume_serial_number ||
      executable->identity.file_index != identity.file_identity.file_index)
    return refuse(InstallOutcome::Verification);
  if (!context.source()) return refuse(InstallOutcome::Unavailable);
  if (!release_manifest_verify_signature(*release, context.manifest_key()))
    return refuse(InstallOutcome::Verification);
  const auto checked =
      verify_local_artifact_digests(*context.source(), *release, release->artifact.byte_length, executable->digests);
  if (checked) {
    if (!*checked) return FailedOutcome{checked->error().as(InstallOutcome::Verification)};
  } else {
    // A legacy signature covers the bytes themselves: they are read whole for it.
    auto bytes =
        catalog::read_file_in_directory(fs, *directory, kExecutableName, context.source()->max_artifact_bytes);
    if (!bytes) return refuse(InstallOutcome::Storage);
    if (!*bytes) return refuse(InstallOutcome::Verification);
    ZEL_TRY_AS(verify_local_artifact(*context.source(), *release, std::move(**bytes)), InstallOutcome::Verification);
  }
  if (!catalog::verify_version_executable_identity(fs, *executable, *directory, release_facts(*release), memo))
    return refuse(InstallOutcome::Storage);
  return LoadedBuild{std::move(*directory), std::move(*executable), identity, std::move(*release)};
}

Result<std::optional<LoadedBuild>, Outcome> installed_build_load_optional(
    const ManagedRootContext& context, const std::optional<records::InstalledIdentity>& identity) {
  if (!identity) return std::optional<LoadedBuild>();
  auto loaded = installed_build_load(context, *identity);
  if (!loaded) return unexpected(loaded.error());
  return std::optional<LoadedBuild>(std::move(*loaded));
}

Outcome version_directory_settle(const ManagedRootContext& context, const records::InstalledIdentity& identity,
                                 std::string_view staged_name) {
  os::FileSystem& fs = context.store()->fs();
  if (!context.versions() || !context.staging()) return InstallOutcome::Storage;
  const std::string name = version_directory_name(identity);
  auto directory = catalog::open_child_directory(fs, *context.versions(), name, true);
  if (!directory) return InstallOutcome::Storage;
  // Through the name it was staged under, when that is free: a failed flush of staging may have
  // dropped that name's removal too, and only a flush of staging after the name changed again
  // makes its absence stand. Cut off in between, the folder waits in staging under a job's name:
  // the attempt then reads as one whose move never happened, and the leftover goes with the
  // staging folder's others.
  std::string aside = job_name_now();
  if (catalog::is_valid_file_name(staged_name)) {
    auto taken = catalog::entry_exists(fs, context.staging()->fd(), staged_name);
    if (!taken) return InstallOutcome::Storage;
    if (!*taken) aside = staged_name;
  }
  if (!catalog::move_directory_into(fs, *directory, *context.staging(), aside) ||
      !catalog::move_directory_into(fs, *directory, *context.versions(), name))
    return InstallOutcome::Storage;
  return InstallOutcome::Ok;
}

Outcome installed_release_check(const ManagedRootContext& context, const records::ReleaseManifest& manifest) {
  if (!release_manifest_verify_signature(manifest, context.manifest_key())) return InstallOutcome::Verification;
  if (manifest.schema_version == 3)
    return release_manifest_supported(manifest) ? InstallOutcome::Ok : InstallOutcome::Verification;
  if (!context.official() || !release_identity_differs(*context.official(), manifest)) return InstallOutcome::Ok;
  return InstallOutcome::Verification;
}

namespace {

// The key of the build the pointer names as the file system shows it now; none when anything
// of it cannot be read (the full verification then decides).
std::optional<VerifiedBuildKey> verified_build_key(const ManagedRootContext& context,
                                                   const records::InstalledIdentity& identity) {
  os::FileSystem& fs = context.store()->fs();
  if (!context.versions()) return std::nullopt;
  auto directory = catalog::open_child_directory(fs, *context.versions(), version_directory_name(identity), false);
  if (!directory) return std::nullopt;
  auto release = release_json_read(fs, *directory);
  if (!release) return std::nullopt;
  auto folder = fs.fstat(directory->fd());
  auto executable = fs.openat(directory->fd(), std::string(kExecutableName).c_str(),
                              O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!folder || !executable) return std::nullopt;
  auto file = fs.fstat(executable->get());
  if (!file || !S_ISREG(file->st_mode)) return std::nullopt;
  return VerifiedBuildKey{identity, std::move(*release), static_cast<std::uint64_t>(folder->st_dev),
                          static_cast<std::uint64_t>(folder->st_ino), catalog::content_stamp_of(*file)};
}

// The build loaded and verified in full; what it found is kept for the build as it stood, when
// nothing of it moved while it was read. `taken`: its key, when the caller has just taken it.
Result<LoadedBuild, Outcome> load_keeping_verdict(const ManagedRootContext& context,
                                                  const records::InstalledIdentity& identity,
                                                  const std::optional<VerifiedBuildKey>* taken = nullptr) {
  // A build that could not be read whole while the process was at its limit of open files is not
  // known to be damaged: no verdict is kept. Only this load's own refusals count.
  const os::RefusalScope scope;
  const auto before = taken != nullptr ? *taken : verified_build_key(context, identity);
  auto loaded = installed_build_load(context, identity);
  const bool judged = loaded || !os::at_open_files_limit();
  const auto after = before ? verified_build_key(context, identity) : std::nullopt;
  if (auto kept = context.verified_build().lock()) {
    if (judged && before && after && *before == *after) {
      **kept = KeptVerdict{*after, loaded.has_value()};
    } else {
      (*kept)->reset();
    }
  }
  return loaded;
}

// Without a pointer: nothing is installed while the transaction is absent, uninstalled, or an
// unpublished first install; any other transaction needs the pointer it does not have.
Result<bool, Outcome> nothing_installed(const ManagedRootStore& store) {
  auto transaction = managed_install_transaction_read(store);
  if (!transaction) return refuse(InstallOutcome::RepairRequired);
  if (!*transaction) return true;
  using records::TransactionPhase;
  const TransactionPhase phase = (*transaction)->phase;
  const bool unpublished = phase == TransactionPhase::Staged || phase == TransactionPhase::Intent ||
                           phase == TransactionPhase::Directory || phase == TransactionPhase::RollbackPending ||
                           phase == TransactionPhase::AbsenceRestored || phase == TransactionPhase::Abandoned;
  return phase == TransactionPhase::Uninstalled || (!(*transaction)->previous.identity && unpublished);
}

}  // namespace

namespace {

Result<std::optional<ResolvedInstall>, Outcome> resolve(const ManagedRootContext& context, bool kept_stands_in) {
  const ManagedRootStore& store = *context.store();
  auto pointer = current_pointer_read(store);
  if (!pointer) return refuse(InstallOutcome::RepairRequired);
  if (!*pointer) {
    auto none = nothing_installed(store);
    if (!none || !*none) return refuse(InstallOutcome::RepairRequired);
    return std::optional<ResolvedInstall>();
  }
  // Taken before the load below, so that it is that load's own key too.
  std::optional<VerifiedBuildKey> key;
  if (kept_stands_in) {
    key = verified_build_key(context, **pointer);
    auto kept = context.verified_build().lock();
    if (key && kept && **kept && (**kept)->intact && (**kept)->key == *key)
      return std::optional<ResolvedInstall>(ResolvedInstall{key->identity, std::move(key->release)});
  }
  auto loaded = load_keeping_verdict(context, **pointer, kept_stands_in ? &key : nullptr);
  if (!loaded) return refuse(InstallOutcome::RepairRequired);
  return std::optional<ResolvedInstall>(ResolvedInstall{loaded->identity, std::move(loaded->release)});
}

}  // namespace

Result<std::optional<ResolvedInstall>, Outcome> current_install_resolve(const ManagedRootContext& context) {
  return resolve(context, false);
}

Result<std::optional<ResolvedInstall>, Outcome> current_install_resolve_kept(const ManagedRootContext& context) {
  return resolve(context, true);
}

namespace {

// The entry of that name in the held folder as the file system shows it, never followed; all
// zero when it leads to nothing.
FileStamp stamp_at(os::FileSystem& fs, int folder_fd, std::string_view name) {
  auto held = fs.openat(folder_fd, std::string(name).c_str(), O_PATH | os::kNoFollow, 0);
  if (!held) return {};
  auto st = fs.fstat(held->get());
  if (!st) return {};
  return catalog::content_stamp_of(*st);
}

// The stamps of the files a view of the current install rests on, the build's when one is named.
std::array<FileStamp, 5> view_stamps(const ManagedRootContext& context,
                                     const std::optional<records::InstalledIdentity>& build) {
  os::FileSystem& fs = context.store()->fs();
  const int root = context.store()->root_directory().fd();
  std::array<FileStamp, 5> stamps{stamp_at(fs, root, catalog::kCurrentPointerName),
                                  stamp_at(fs, root, records::kManagedInstallFileName)};
  if (build && context.versions()) {
    const std::string folder = version_directory_name(*build);
    stamps[2] = stamp_at(fs, context.versions()->fd(), folder);
    auto held = fs.openat(context.versions()->fd(), folder.c_str(), O_PATH | O_DIRECTORY | os::kNoFollow, 0);
    if (held) {
      stamps[3] = stamp_at(fs, held->get(), catalog::kReleaseRecordName);
      stamps[4] = stamp_at(fs, held->get(), kExecutableName);
    }
  }
  return stamps;
}

std::optional<KeptVerdict> kept_verdict(const ManagedRootContext& context) {
  auto kept = context.verified_build().lock();
  if (!kept) return std::nullopt;
  return **kept;
}

InstallView install_view_read(const ManagedRootContext& context);

}  // namespace

InstallView current_install_view(const ManagedRootContext& context) {
  // Only this read's own refusals count: one that met the limit of open files is not kept.
  const os::RefusalScope scope;
  const std::optional<KeptVerdict> kept = kept_verdict(context);
  {
    auto memo = context.install_view_memo().lock();
    if (memo && **memo && (**memo)->kept == kept &&
        view_stamps(context, (**memo)->view.identity) == (**memo)->stamps) {
      if ((**memo)->view.verdict == BuildVerdict::Unknown) context.verification_wanted().store(true);
      return (**memo)->view;
    }
  }
  // Every stamp is taken before the read, the build's those of the build the pointer names now,
  // and the view is kept only when it names that build and nothing moved until the read ended:
  // a stamp taken after the read could belong to a change the read missed, and that change would
  // then be answered as verified until the next change.
  const auto named = current_pointer_read(*context.store());
  const std::optional<records::InstalledIdentity> expected =
      named && *named ? std::optional<records::InstalledIdentity>(**named) : std::nullopt;
  const auto stamps = view_stamps(context, expected);
  InstallView view = install_view_read(context);
  if (view.identity == expected && view_stamps(context, view.identity) == stamps && !os::at_open_files_limit()) {
    if (auto memo = context.install_view_memo().lock()) **memo = InstallViewMemo{view, kept, stamps};
  }
  return view;
}

namespace {

InstallView install_view_read(const ManagedRootContext& context) {
  InstallView view;
  const ManagedRootStore& store = *context.store();
  auto pointer = current_pointer_read(store);
  if (!pointer || (*pointer && !identity_valid(**pointer))) {
    view.repair_required = true;
    return view;
  }
  if (!*pointer) {
    auto none = nothing_installed(store);
    view.repair_required = !none || !*none;
    return view;
  }
  view.identity = **pointer;
  const auto key = verified_build_key(context, **pointer);
  if (!key) {
    // Its folder, release record or executable is missing or not what it must be: no hash
    // could make it load.
    view.verdict = BuildVerdict::Damaged;
    view.repair_required = true;
    return view;
  }
  view.release = key->release;
  view.verdict = BuildVerdict::Unknown;
  if (auto kept = context.verified_build().lock(); kept && **kept && (**kept)->key == *key) {
    view.verdict = (**kept)->intact ? BuildVerdict::Intact : BuildVerdict::Damaged;
  }
  if (view.verdict == BuildVerdict::Unknown) context.verification_wanted().store(true);
  view.repair_required = view.verdict == BuildVerdict::Damaged;
  return view;
}

}  // namespace

void current_install_verdict_refresh(const ManagedRootContext& context) {
  context.verification_wanted().store(false);
  auto pointer = current_pointer_read(*context.store());
  if (!pointer || !*pointer || !identity_valid(**pointer)) return;
  const auto key = verified_build_key(context, **pointer);
  if (!key) return;
  if (auto kept = context.verified_build().lock(); !kept || (**kept && (**kept)->key == *key)) return;
  discard_failure(load_keeping_verdict(context, **pointer), "only the kept verdict is wanted");
}

void build_verdicts_forget(const ManagedRootContext& context) {
  context.store()->image_digests().clear();
  if (auto kept = context.verified_build().lock()) (*kept)->reset();
}

Result<LoadedBuild, Outcome> installed_build_load_keeping_verdict(const ManagedRootContext& context,
                                                                  const records::InstalledIdentity& identity) {
  return load_keeping_verdict(context, identity);
}

Outcome install_root_verify(const ManagedRootContext& context) {
  const ManagedRootStore& store = *context.store();
  if (!catalog::verify_install_root(store.fs(), store.root())) return InstallOutcome::Verification;
  // A managed root's own staging and versions were just looked at below it, each as itself and
  // the user's alone: walking their chains again from the top would repeat the same looks.
  const auto* managed = std::get_if<catalog::InstallRoot::Managed>(&store.root().kind);
  const auto verified_below = [&](const std::shared_ptr<const catalog::PinnedDirectory>& folder) {
    return managed && (folder == managed->root->staging() || folder == managed->root->versions());
  };
  for (const auto& folder : {context.staging(), context.versions()}) {
    if (folder && !verified_below(folder) && !catalog::verify_pinned_directory(store.fs(), *folder))
      return InstallOutcome::Storage;
  }
  return InstallOutcome::Ok;
}

}  // namespace zel::update

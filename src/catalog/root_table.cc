#include "catalog/root_table.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "catalog/managed_root.h"
#include "catalog/pinned_files.h"
#include "os/file_access.h"
#include "os/user.h"
#include "records/hex_text.h"
#include "records/install_state.h"
#include "records/transaction_records.h"
#include "storage/atomic_file.h"
#include "storage/named_lock.h"
#include "storage/random_id.h"

namespace zel::catalog {
namespace {

constexpr std::string_view kAsideInfix = ".damaged-";
// "<pid>-<unix ns>": what a job's staging folder is named (and at most 80 characters of digits
// and hyphens, as the transaction records a job).
constexpr std::string_view kExampleJob = "4242-1700000000000000000";
constexpr std::string_view kExampleUuid = "00000000-0000-4000-8000-000000000000";

// The records the root holds under fixed names, each a file of 0600: the names their writers'
// temporaries are made from (each record's row names it itself).
constexpr std::array<std::string_view, 8> kRecordNames = {
    kCurrentPointerName,
    records::kManagedInstallFileName,
    records::kAcceptedSequenceFileName,
    records::kUpdateJournalFileName,
    records::kManagedRepairFileName,
    records::kSettingsBackupsFileName,
    records::kDiagnosticsFileName,
    records::kRootFenceFileName,
};

// The 36-character text of a version 4 UUID as storage::uuid_text writes it.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (text[i] == '-')) return false;
    if (!hyphen && !records::is_lower_hex(text.substr(i, 1), 1)) return false;
  }
  return true;
}

std::string lock_name(const storage::NamedLockKind& kind, std::string_view id) {
  return storage::lock_file_name(os::current_user_sid(), kind.kind,
                                 std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

// Whether the name is the user's lock file of that kind. The name's own form is looked at first,
// so that every other entry a verification judges costs no hash and no look-up of the user.
bool is_lock(std::string_view name, const storage::NamedLockKind& kind, std::string_view id) {
  constexpr std::string_view kPrefix = ".corvane.";
  if (!name.starts_with(kPrefix) || !name.substr(kPrefix.size()).starts_with(kind.kind)) return false;
  return name == lock_name(kind, id);
}

bool is_job_lock(std::string_view name) { return is_lock(name, storage::kManagedJobLock, storage::kManagedJobLockId); }
bool is_publication_lock(std::string_view name) {
  return is_lock(name, storage::kManagedInstallLock, storage::kManagedInstallLockId);
}
bool is_journal_lock(std::string_view name) {
  return is_lock(name, storage::kUpdateJournalLock, storage::kUpdateJournalLockId);
}

// The temporaries the writers of the root's records leave while they write, one form per writer.
bool is_record_temporary(std::string_view name) {
  return std::ranges::any_of(kRecordNames, [&](std::string_view record) { return is_directory_temporary_name(name, record); });
}
bool is_durable_temporary(std::string_view name) {
  return std::ranges::any_of(kRecordNames,
                             [&](std::string_view record) { return storage::is_temporary_file_name(name, record); });
}

bool is_fence_temporary(std::string_view name) {
  return name.starts_with(kFenceTemporaryPrefix) && name.ends_with(kTemporarySuffix) &&
         is_uuid_text(name.substr(kFenceTemporaryPrefix.size(),
                                  name.size() - kFenceTemporaryPrefix.size() - kTemporarySuffix.size()));
}

bool is_aside(std::string_view name) {
  const std::size_t at = name.rfind(kAsideInfix);
  return at != std::string_view::npos && at > 0 && is_uuid_text(name.substr(at + kAsideInfix.size()));
}

bool is_job_folder(std::string_view name) {
  return !name.empty() && name.size() <= 80 && name.find_first_not_of("0123456789-") == std::string_view::npos;
}

bool is_version_folder(std::string_view name) { return version_folder_sequence(name).has_value(); }
bool is_repair_temporary(std::string_view name) { return is_directory_temporary_name(name, kRepairTemporaryStem); }
bool is_release_temporary(std::string_view name) { return is_directory_temporary_name(name, kReleaseTemporaryStem); }

std::string job_lock_example() { return lock_name(storage::kManagedJobLock, storage::kManagedJobLockId); }
std::string publication_lock_example() {
  return lock_name(storage::kManagedInstallLock, storage::kManagedInstallLockId);
}
std::string journal_lock_example() { return lock_name(storage::kUpdateJournalLock, storage::kUpdateJournalLockId); }
std::string record_temporary_example() { return std::string(kCurrentPointerName) + "-4242-1700000000000000000.tmp"; }
std::string durable_temporary_example() {
  return storage::temporary_file_name(records::kUpdateJournalFileName, 4242, 1'700'000'000'000'000'000u, 1);
}
std::string fence_temporary_example() {
  return std::string(kFenceTemporaryPrefix) + std::string(kExampleUuid) + std::string(kTemporarySuffix);
}
std::string aside_example() {
  return std::string(kCurrentPointerName) + std::string(kAsideInfix) + std::string(kExampleUuid);
}
std::string job_example() { return std::string(kExampleJob); }
std::string version_folder_example() { return "4-" + std::string(64, 'a'); }
std::string repair_temporary_example() { return std::string(kRepairTemporaryStem) + "-4242-1700000000000000000.tmp"; }
std::string release_temporary_example() {
  return std::string(kReleaseTemporaryStem) + "-4242-1700000000000000000.tmp";
}

using enum RootFolder;
using enum EntryType;
using enum EntryLifetime;

// clang-format off
constexpr RootTableRow kRows[] = {
    // The records, each under its one name.
    {"pointer",                Root, File, kCurrentPointerName, nullptr, nullptr, std::nullopt, Standing},
    {"transaction",            Root, File, records::kManagedInstallFileName, nullptr, nullptr, std::nullopt, Standing},
    {"accepted sequence",      Root, File, records::kAcceptedSequenceFileName, nullptr, nullptr, std::nullopt, Standing},
    {"update journal",         Root, File, records::kUpdateJournalFileName, nullptr, nullptr, std::nullopt, Standing},
    {"repair intent",          Root, File, records::kManagedRepairFileName, nullptr, nullptr, std::nullopt, Standing},
    {"settings backups",       Root, File, records::kSettingsBackupsFileName, nullptr, nullptr, std::nullopt, Standing},
    {"diagnostics journal",    Root, File, records::kDiagnosticsFileName, nullptr, nullptr, std::nullopt, Standing},
    {"fence",                  Root, File, records::kRootFenceFileName, nullptr, nullptr, std::nullopt, Standing},
    {"lock",                   Root, File, kMarkerName, nullptr, nullptr, std::nullopt, Standing},
    {"job lock",               Root, File, {}, is_job_lock, job_lock_example, std::nullopt, Standing},
    {"publication lock",       Root, File, {}, is_publication_lock, publication_lock_example, std::nullopt, Standing},
    {"journal lock",           Root, File, {}, is_journal_lock, journal_lock_example, std::nullopt, Standing},
    {"staging folder",         Root, Folder, kStagingName, nullptr, nullptr, Staging, Standing},
    {"versions folder",        Root, Folder, kVersionsName, nullptr, nullptr, Versions, Standing},
    {"record temporary",       Root, File, {}, is_record_temporary, record_temporary_example, std::nullopt, Passing},
    {"durable temporary",      Root, File, {}, is_durable_temporary, durable_temporary_example, std::nullopt, Passing},
    {"fence temporary",        Root, File, {}, is_fence_temporary, fence_temporary_example, std::nullopt, Passing},
    {"set aside",              Root, Aside, {}, is_aside, aside_example, std::nullopt, Passing},
    {"job folder",             Staging, Folder, {}, is_job_folder, job_example, StagingJob, Passing},
    {"staged executable",      StagingJob, Executable, records::kManagedExecutableName, nullptr, nullptr, std::nullopt, Passing},
    {"staged release record",  StagingJob, File, kReleaseRecordName, nullptr, nullptr, std::nullopt, Passing},
    {"version folder",         Versions, Folder, {}, is_version_folder, version_folder_example, Version, Standing},
    {"executable",             Version, Executable, records::kManagedExecutableName, nullptr, nullptr, std::nullopt, Standing},
    {"release record",         Version, File, kReleaseRecordName, nullptr, nullptr, std::nullopt, Standing},
    {"repair temporary",       Version, Executable, {}, is_repair_temporary, repair_temporary_example, std::nullopt, Passing},
    {"release temporary",      Version, File, {}, is_release_temporary, release_temporary_example, std::nullopt, Passing},
};
// clang-format on

mode_t wanted_mode(EntryType type) { return type == File ? 0600 : 0700; }

Result<void, CatalogError> flushed(os::FileSystem& fs, int folder_fd) {
  if (auto synced = os::sync_folder(fs, folder_fd); !synced) return unexpected(catalog_error_of(synced.error()));
  return {};
}

// The folder of that name, opened to be listed, never through a link.
std::optional<os::UniqueFd> open_below(os::FileSystem& fs, int folder_fd, const std::string& name) {
  auto opened = fs.openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void mend_folder(os::FileSystem& fs, int folder_fd, RootFolder folder, int aside_fd) {
  auto names = fs.list_names(folder_fd, kEveryName);
  if (!names) return;
  for (const std::string& name : *names) {
    const RootTableRow* row = root_table_row(folder, name);
    if (row == nullptr) continue;  // a stranger's
    auto verdict = mend_entry(fs, folder_fd, name, row->type, aside_fd);
    if (!verdict || *verdict == EntryVerdict::Misfit || !row->holds) continue;
    if (auto below = open_below(fs, folder_fd, name)) mend_folder(fs, below->get(), *row->holds, aside_fd);
  }
}

// Judges what the folder holds and, below it, what the folders of its rows hold: a misfit of any
// row fails; a lost mode only of a standing one (a writer gives a file it makes its mode just
// after making it).
EntryVerdict judge_stat_of(const struct stat& st, EntryType type, uid_t user) {
  if (type == Aside) return EntryVerdict::Fits;
  const bool typed = type == Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!typed || st.st_uid != user || (type != Folder && st.st_nlink != 1)) return EntryVerdict::Misfit;
  return (st.st_mode & 07777) == wanted_mode(type) ? EntryVerdict::Fits : EntryVerdict::ModeLost;
}

Result<EntryVerdict, CatalogError> judge_entry_of(os::FileSystem& fs, int folder_fd, std::string_view name,
                                                  EntryType type, uid_t user) {
  const std::string entry(name);
  auto st = fs.fstatat(folder_fd, entry.c_str());
  if (!st) {
    if (st.error().code == ENOENT) return EntryVerdict::Absent;
    return unexpected(catalog_error_of(st.error()));
  }
  return judge_stat_of(*st, type, user);
}

// The names last listed in each folder of the root, with the folder's modification and change time
// then. Adding, removing or renaming an entry moves both, and no user can set the change time: a
// folder found again with the same times holds the same names, and is not listed again (a
// judgement, run at every verification of the root, still looks at each entry itself).
class FolderNamesMemo {
 public:
  std::optional<std::vector<std::string>> names(const struct stat& folder) {
    std::lock_guard held(lock_);
    for (const Entry& entry : entries_)
      if (entry.key == key(folder)) return entry.names;
    return std::nullopt;
  }
  void keep(const struct stat& folder, const std::vector<std::string>& names) {
    std::lock_guard held(lock_);
    std::erase_if(entries_, [&](const Entry& entry) {
      return entry.key.device == folder.st_dev && entry.key.inode == folder.st_ino;
    });
    // A root holds a handful of folders; one that made many starts over.
    if (entries_.size() >= 64) entries_.clear();
    entries_.push_back({key(folder), names});
  }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    std::int64_t modified_ns, changed_ns;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    std::vector<std::string> names;
  };
  static Key key(const struct stat& st) {
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim)};
  }
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// The folder's names: those listed last while its times have not moved since, else listed now.
Result<std::vector<std::string>, CatalogError> folder_names(os::FileSystem& fs, int folder_fd,
                                                            const struct stat& folder) {
  static FolderNamesMemo memo;
  if (auto known = memo.names(folder)) return std::move(*known);
  auto names = fs.list_names(folder_fd, kEveryName);
  if (!names) return unexpected(catalog_error_of(names.error()));
  memo.keep(folder, *names);
  return std::move(*names);
}

// The held folder an entry of the folder leads to (its stat is `st`), when the caller holds it.
const PinnedDirectory* held_at(std::span<const PinnedDirectory* const> held, std::string_view name,
                               const struct stat& st) {
  for (const PinnedDirectory* folder : held) {
    if (folder->name() == name && folder->device() == st.st_dev && folder->identity().file_index == st.st_ino)
      return folder;
  }
  return nullptr;
}

// Every entry of the folder (whose stat is `folder`) that has a row, judged against it as the user
// of the calling thread, and the folders they hold in turn; `held` as root_entries_judge has it.
Result<void, CatalogError> judge_folder(os::FileSystem& fs, int folder_fd, const struct stat& folder,
                                        RootFolder which, uid_t user,
                                        std::span<const PinnedDirectory* const> held = {}) {
  const std::vector<std::string> names = ZEL_TRY(folder_names(fs, folder_fd, folder));
  for (const std::string& name : names) {
    const RootTableRow* row = root_table_row(which, name);
    if (row == nullptr) continue;
    auto st = fs.fstatat(folder_fd, name.c_str());
    if (!st && st.error().code != ENOENT) return unexpected(catalog_error_of(st.error()));
    const EntryVerdict verdict = st ? judge_stat_of(*st, row->type, user) : EntryVerdict::Absent;
    if (verdict == EntryVerdict::Misfit || (row->lifetime == Standing && verdict == EntryVerdict::ModeLost))
      return unexpected(CatalogError::Mismatch);
    if (!row->holds || verdict == EntryVerdict::Absent) continue;
    // A folder the caller holds, which the entry was as it was just judged, is judged through the
    // descriptor held.
    if (const PinnedDirectory* mine = held_at(held, name, *st)) {
      ZEL_TRY(judge_folder(fs, mine->fd(), *st, *row->holds, user));
      continue;
    }
    auto below = fs.openat(folder_fd, name.c_str(), O_PATH | O_DIRECTORY | os::kNoFollow, 0);
    if (!below) return unexpected(catalog_error_of(below.error()));
    // The folder opened must be the one judged; another in its place meanwhile is judged afresh.
    auto opened = fs.fstat(below->get());
    if (!opened) return unexpected(CatalogError::Io);
    ZEL_TRY(judge_folder(fs, below->get(), *opened, *row->holds, user));
  }
  return {};
}

}  // namespace

std::span<const RootTableRow> root_table() { return kRows; }

const RootTableRow* root_table_row(RootFolder folder, std::string_view name) {
  for (const RootTableRow& row : kRows)
    if (row.folder == folder && row.matches(name)) return &row;
  return nullptr;
}

std::optional<std::uint64_t> version_folder_sequence(std::string_view name) {
  const std::size_t hyphen = name.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || name[0] == '0') return std::nullopt;
  const std::string_view number = name.substr(0, hyphen);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (!records::is_sha256_hex(name.substr(hyphen + 1))) return std::nullopt;
  return value;
}

EntryVerdict judge_stat(const struct stat& st, EntryType type) { return judge_stat_of(st, type, os::effective_uid()); }

Result<EntryVerdict, CatalogError> judge_entry(os::FileSystem& fs, int folder_fd, std::string_view name,
                                               EntryType type) {
  return judge_entry_of(fs, folder_fd, name, type, os::effective_uid());
}

Result<void, CatalogError> set_aside_entry(os::FileSystem& fs, int folder_fd, std::string_view name, int aside_fd) {
  const std::string entry(name);
  auto st = fs.fstatat(folder_fd, entry.c_str());
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return unexpected(catalog_error_of(st.error()));
  }
  if (!S_ISDIR(st->st_mode)) {
    if (auto removed = fs.unlinkat(folder_fd, entry.c_str(), 0); !removed)
      return unexpected(catalog_error_of(removed.error()));
    return flushed(fs, folder_fd);
  }
  if (fs.unlinkat(folder_fd, entry.c_str(), AT_REMOVEDIR)) return flushed(fs, folder_fd);
  // A folder holding anything keeps it: what is in it may be the user's.
  auto uuid = storage::random_uuid_v4();
  if (!uuid) return unexpected(CatalogError::Io);
  const std::string aside = entry + std::string(kAsideInfix) + storage::uuid_text(*uuid);
  auto moved = fs.renameat(folder_fd, entry.c_str(), aside_fd, aside.c_str(), RENAME_NOREPLACE);
  // Moving a folder to another folder needs its own write access; in its folder it only changes name.
  if (!moved && aside_fd != folder_fd) {
    aside_fd = folder_fd;
    moved = fs.renameat(folder_fd, entry.c_str(), aside_fd, aside.c_str(), RENAME_NOREPLACE);
  }
  if (!moved) return unexpected(catalog_error_of(moved.error()));
  // Its new place is made durable before its old one: power lost between the two flushes leaves
  // the folder at one of them, where the other order could leave it at neither.
  if (aside_fd != folder_fd) ZEL_TRY(flushed(fs, aside_fd));
  ZEL_TRY(flushed(fs, folder_fd));
  return {};
}

Result<void, CatalogError> set_aside_entry(os::FileSystem& fs, int folder_fd, std::string_view name) {
  return set_aside_entry(fs, folder_fd, name, folder_fd);
}

Result<EntryVerdict, CatalogError> mend_entry(os::FileSystem& fs, int folder_fd, std::string_view name,
                                              EntryType type, int aside_fd) {
  const EntryVerdict verdict = ZEL_TRY(judge_entry(fs, folder_fd, name, type));
  switch (verdict) {
    case EntryVerdict::Absent:
    case EntryVerdict::Fits:
      break;
    case EntryVerdict::ModeLost:
      // Judged a single name of the user's own: the change reaches no other file.
      if (auto changed = fs.fchmodat(folder_fd, std::string(name).c_str(), wanted_mode(type)); !changed)
        return unexpected(catalog_error_of(changed.error()));
      break;
    case EntryVerdict::Misfit:
      ZEL_TRY(set_aside_entry(fs, folder_fd, name, aside_fd));
      break;
  }
  return verdict;
}

void root_entries_mend(os::FileSystem& fs, const PinnedDirectory& root, const PinnedDirectory& staging,
                       const PinnedDirectory& versions) {
  auto names = fs.list_names(root.fd(), kEveryName);
  if (names) {
    for (const std::string& name : *names) {
      const RootTableRow* row = root_table_row(RootFolder::Root, name);
      if (row != nullptr && !row->holds) discard_failure(mend_entry(fs, root.fd(), name, row->type, root.fd()),
                                                         "the reads that meet it refuse it");
    }
  }
  mend_folder(fs, staging.fd(), RootFolder::Staging, root.fd());
  mend_folder(fs, versions.fd(), RootFolder::Versions, root.fd());
}

Result<void, CatalogError> root_entries_judge(os::FileSystem& fs, const PinnedDirectory& root,
                                              std::span<const PinnedDirectory* const> held) {
  auto st = fs.fstat(root.fd());
  if (!st) return unexpected(CatalogError::Io);
  return judge_folder(fs, root.fd(), *st, RootFolder::Root, os::effective_uid(), held);
}

Result<std::vector<std::string>, CatalogError> version_strangers(os::FileSystem& fs, const PinnedDirectory& versions) {
  auto names = fs.list_names(versions.fd(), kEveryName);
  if (!names) return unexpected(catalog_error_of(names.error()));
  std::vector<std::string> strangers;
  const std::string top = std::string(kVersionsName) + "/";
  for (const std::string& name : *names) {
    const RootTableRow* row = root_table_row(RootFolder::Versions, name);
    if (row == nullptr) {
      strangers.push_back(top + name);
      continue;
    }
    auto folder = open_below(fs, versions.fd(), name);
    if (!folder) continue;  // no folder: the opening sets it aside
    auto inside = fs.list_names(folder->get(), kEveryName);
    if (!inside) return unexpected(catalog_error_of(inside.error()));
    for (const std::string& entry : *inside)
      if (root_table_row(RootFolder::Version, entry) == nullptr) strangers.push_back(top + name + "/" + entry);
  }
  std::ranges::sort(strangers);
  return strangers;
}

}  // namespace zel::catalog

// Named cross-process locks: an exclusive lock on byte 0 of a per-user lock file in the folder of
// the guarded files, taken with a bounded wait. Every reader and writer of a guarded file holds
// its kind's lock around the whole read-modify-write. The lock belongs to the open file
// description, so it excludes other processes and other descriptors of this process alike, and
// the kernel drops it when its holder dies. Acquisition blocks the calling thread (up to the
// timeout); a NamedLock is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "storage/storage_error.h"

namespace zel::storage {

// A kind of lock with its wait. A kind holds only ASCII letters, digits and ".".
struct NamedLockKind {
  std::string_view kind;
  std::uint64_t timeout_seconds;
};

inline constexpr NamedLockKind kCatalogLock{"Catalog", 30};
inline constexpr NamedLockKind kSessionVaultLock{"SessionVault", 30};  // id: the vault's 32-byte binding
inline constexpr NamedLockKind kUpdateJournalLock{"UpdateJournal", 30};
inline constexpr NamedLockKind kManagedInstallLock{"ManagedInstall", 30};
inline constexpr NamedLockKind kManagedJobLock{"ManagedJob", 0};  // a single attempt

inline constexpr std::string_view kCatalogLockId = "catalog-install-state-v1";
inline constexpr std::string_view kUpdateJournalLockId = "update-journal-v1";
inline constexpr std::string_view kManagedInstallLockId = "managed-overlay-publication-v1";
inline constexpr std::string_view kManagedJobLockId = "managed-overlay-job-v1";

// A held lock; released exactly once, by release() or when it goes away.
class NamedLock {
 public:
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  void release() noexcept;
  bool held() const noexcept { return fd_.valid(); }

 private:
  friend Result<NamedLock, StorageError> acquire_named_lock_at(os::FileSystem&, const Clock&, int, std::string_view,
                                                               std::span<const std::uint8_t>, std::uint64_t);
  NamedLock(os::FileSystem& fs, os::UniqueFd fd) : fs_(&fs), fd_(std::move(fd)) {}

  os::FileSystem* fs_;
  os::UniqueFd fd_;
};

// ".corvane.<kind>.<64 lowercase hex digits of SHA-256 over user_sid then lock_id>.lock".
std::string lock_file_name(std::string_view user_sid, std::string_view kind, std::span<const std::uint8_t> lock_id);

// Opens or creates the lock file in lock_folder (an absolute path to an existing folder), makes it
// owner-only (only a regular file of the user's with one link; anything else at the name is
// refused untouched, WrongType for another kind of file, NotOwnerOnly otherwise), and tries the lock every 10 ms until timeout_seconds have passed on the clock's
// steady time; a timeout of 0 makes exactly one attempt. Fails with InvalidArgument for a bad
// kind or a relative folder before touching the file system, and with Contended when the lock
// stayed held.
Result<NamedLock, StorageError> acquire_named_lock(os::FileSystem& fs, const Clock& clock,
                                                   const std::filesystem::path& lock_folder, std::string_view kind,
                                                   std::span<const std::uint8_t> lock_id,
                                                   std::uint64_t timeout_seconds);

// The same in a folder the caller holds open.
Result<NamedLock, StorageError> acquire_named_lock_at(os::FileSystem& fs, const Clock& clock, int lock_folder_fd,
                                                      std::string_view kind, std::span<const std::uint8_t> lock_id,
                                                      std::uint64_t timeout_seconds);

}  // namespace zel::storage

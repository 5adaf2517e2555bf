#include "storage/named_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "os/file_access.h"
#include "os/owner_only.h"
#include "os/user.h"
#include "storage/digest.h"
#include "storage/owner_only_files.h"

namespace zel::storage {

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(10);

bool is_valid_kind(std::string_view kind) {
  return !kind.empty() && std::ranges::all_of(kind, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

// now + timeout, saturating: a wait too long for the clock simply never ends.
Clock::SteadyTime deadline_after(Clock::SteadyTime now, std::uint64_t timeout_seconds) {
  using namespace std::chrono;
  const auto room = duration_cast<seconds>(Clock::SteadyTime::max() - now).count();
  if (timeout_seconds >= static_cast<std::uint64_t>(room)) return Clock::SteadyTime::max();
  return now + seconds(static_cast<seconds::rep>(timeout_seconds));
}

}  // namespace

NamedLock::NamedLock(NamedLock&& other) noexcept : fs_(other.fs_), fd_(std::move(other.fd_)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    fs_ = other.fs_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

NamedLock::~NamedLock() { release(); }

void NamedLock::release() noexcept {
  if (!fd_.valid()) return;
  // Closing the descriptor drops the lock as well; unlocking first keeps the order explicit.
  discard_failure(fs_->unlock(fd_.get()), "the close below drops the lock all the same");
  fd_.reset();
}

std::string lock_file_name(std::string_view user_sid, std::string_view kind, std::span<const std::uint8_t> lock_id) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(user_sid.data()), user_sid.size()));
  hash.update(lock_id);
  std::string name = ".corvane.";
  name.append(kind);
  name += '.';
  name += to_hex(hash.finish());
  name += ".lock";
  return name;
}

Result<NamedLock, StorageError> acquire_named_lock(os::FileSystem& fs, const Clock& clock,
                                                   const std::filesystem::path& lock_folder, std::string_view kind,
                                                   std::span<const std::uint8_t> lock_id,
                                                   std::uint64_t timeout_seconds) {
  if (!is_valid_kind(kind) || !lock_folder.is_absolute()) return unexpected(StorageError::InvalidArgument);
  auto folder = os::open_folder(fs, lock_folder);
  if (!folder) return unexpected(storage_error_of(folder.error()));
  return acquire_named_lock_at(fs, clock, folder->get(), kind, lock_id, timeout_seconds);
}

Result<NamedLock, StorageError> acquire_named_lock_at(os::FileSystem& fs, const Clock& clock, int lock_folder_fd,
                                                      std::string_view kind, std::span<const std::uint8_t> lock_id,
                                                      std::uint64_t timeout_seconds) {
  if (!is_valid_kind(kind)) return unexpected(StorageError::InvalidArgument);
  const std::string name = lock_file_name(os::current_user_sid(), kind, lock_id);
  auto fd = fs.openat(lock_folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | os::kNoFollow, 0600);
  // On a disk that refuses writes an existing lock file opens for reading, and its lock is a
  // shared one: it still keeps out every taker that could write, and those that cannot change
  // nothing.
  const bool read_only = !fd && fd.error().code == EROFS;
  if (read_only) fd = fs.openat(lock_folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | os::kNoFollow, 0);
  if (!fd) return unexpected(storage_error_of(fd.error()));
  // Only a plain file of ours with a single name is ours to repair: a FIFO, a device, another
  // user's file or a second name of some other file (a hard link) is refused as it stands,
  // before anything about it changes.
  const auto st = fs.fstat(fd->get());
  if (!st) return unexpected(StorageError::Io);
  if (!S_ISREG(st->st_mode)) return unexpected(StorageError::WrongType);
  if (st->st_uid != os::effective_uid() || st->st_nlink != 1) return unexpected(StorageError::NotOwnerOnly);
  // A lock file left with a wider mode is made owner-only again on every acquisition.
  if (os::check_owner_only(fs, fd->get(), *st, os::OwnerOnlyFlavour::File) != os::Answer::Yes &&
      (!os::make_owner_only(fs, fd->get(), os::OwnerOnlyFlavour::File) ||
       os::check_owner_only(fs, fd->get(), os::OwnerOnlyFlavour::File) != os::Answer::Yes)) {
    return unexpected(StorageError::NotOwnerOnly);
  }

  const auto deadline = deadline_after(clock.steady_now(), timeout_seconds);
  for (;;) {
    auto locked = read_only ? fs.try_shared_lock(fd->get()) : fs.try_lock(fd->get());
    if (!locked) return unexpected(StorageError::Io);
    if (*locked) return NamedLock(fs, std::move(*fd));
    if (clock.steady_now() >= deadline) return unexpected(StorageError::Contended);
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace zel::storage

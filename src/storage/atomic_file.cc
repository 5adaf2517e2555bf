/*
 * Replaces files durably and reads them back under checks. A write goes from a checked name to a
 * unique temporary name, then through AtomicWrite: begin creates, fills and syncs the temporary,
 * finish renames it over the target and syncs the folder, and the destructor clears up if the
 * rename never happened. Before and after the rename, the file's identity is compared with the
 * open descriptor. The reader opens first and then checks that same descriptor, so what was
 * checked is what is read.
 */
#include "storage/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "core/utf8.h"
#include "os/file_access.h"
#include "os/owner_only.h"

namespace zel::storage {

namespace {

// Keeps two threads apart that write the same name at the same clock reading.
std::atomic<std::uint64_t> write_counter{0};

// Accepts a single path component: a slash or ".." could lead out of the held folder, and a NUL
// would cut the name short once it is passed as a C string.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it becomes 0 instead.
unsigned __int128 unix_nanoseconds(const Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<unsigned __int128>(since_epoch);
}

}  // namespace

std::string temporary_file_name(std::string_view target_name, pid_t pid, unsigned __int128 unix_nanoseconds,
                                std::uint64_t counter) {
  // The largest 128-bit value has 39 decimal digits, so 40 places are enough. std::to_string has
  // no overload for this type, so the digits are written from the back; the do-while still yields
  // "0" for zero.
  char digits[40];
  char* end = digits + sizeof(digits);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(unix_nanoseconds % 10));
    unix_nanoseconds /= 10;
  } while (unix_nanoseconds != 0);
  std::string name = ".";
  name.append(target_name);
  name += '.';
  name += std::to_string(pid);
  name += '.';
  name.append(p, end);
  name += '.';
  // Target "a.json", pid 12, time 345 and counter 6 give ".a.json.12.345.6.tmp".
  name += std::to_string(counter);
  name += ".tmp";
  return name;
}

bool is_temporary_file_name(std::string_view name, std::string_view target_name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  name.remove_suffix(4);
  if (!name.starts_with(target_name) || name.size() == target_name.size() || name[target_name.size()] != '.')
    return false;
  // For target "a", the name ".a.b.1.2.3.tmp" leaves "b.1.2.3" here and fails at its first part,
  // so the temporary of "a.b" is not taken for one of "a".
  name.remove_prefix(target_name.size() + 1);
  // "<pid>.<unix nanoseconds>.<counter>": three numbers.
  for (int part = 0; part < 3; ++part) {
    // When only digits are left the search returns npos, which min turns into the remaining
    // length.
    const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
    if (digits == 0) return false;
    name.remove_prefix(digits);
    if (part < 2) {
      if (!name.starts_with('.')) return false;
      name.remove_prefix(1);
    }
  }
  return name.empty();
}

namespace {

// Whether the name in the folder holds the open file, looked at without following a link.
os::SysResult<bool> name_holds(os::FileSystem& fs, int folder_fd, const std::string& name, int fd) {
  // O_PATH gives a descriptor good enough for fstat without needing read permission on the file.
  auto there = fs.openat(folder_fd, name.c_str(), O_PATH | os::kNoFollow, 0);
  if (!there) {
    // A name that is gone is an answer, not a failure: it does not hold the file.
    if (there.error().code == ENOENT) return false;
    return unexpected(there.error());
  }
  const struct stat found = ZEL_TRY(fs.fstat(there->get()));
  const struct stat held = ZEL_TRY(fs.fstat(fd));
  // Inode numbers are unique only within one device, so both must match.
  return found.st_dev == held.st_dev && found.st_ino == held.st_ino;
}

}  // namespace

// The folder descriptor is borrowed, not duplicated: the caller must keep it open until the
// returned object is gone, since finish and the destructor both use it.
os::SysResult<AtomicWrite> AtomicWrite::begin(os::FileSystem& fs, int folder_fd, std::string temporary,
                                              std::span<const std::uint8_t> bytes, os::OwnerOnlyFlavour flavour) {
  auto fd = os::create_owner_only_file_at(fs, folder_fd, temporary.c_str(), O_RDWR, flavour);
  if (!fd) {
    // A name that existed before is someone else's and stays; a file this call made goes.
    if (fd.error().code != EEXIST)
      discard_failure(fs.unlinkat(folder_fd, temporary.c_str(), 0), "the create failure is the one to report");
    return unexpected(fd.error());
  }
  // Built before the first byte is written, so that a failed write or sync below returns through
  // the destructor, which removes the temporary.
  AtomicWrite write(fs, folder_fd, std::move(temporary), std::move(*fd));
  ZEL_TRY(os::write_all(fs, write.fd(), bytes));
  ZEL_TRY(fs.fsync(write.fd()));
  return write;
}

// The source is marked as renamed, so its destructor leaves the file alone and the clean-up duty
// passes to the new object.
AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : fs_(other.fs_),
      folder_fd_(other.folder_fd_),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      renamed_(std::exchange(other.renamed_, true)) {}

AtomicWrite::~AtomicWrite() {
  if (renamed_ || !fd_) return;
  // Another file may have taken the name since; it is left in place, as is the name when the
  // comparison itself fails.
  if (auto ours = name_holds(*fs_, folder_fd_, temporary_, fd_.get()); ours && *ours)
    discard_failure(fs_->unlinkat(folder_fd_, temporary_.c_str(), 0), "a destructor has no one to tell");
}

os::SysResult<void> AtomicWrite::finish(std::string_view target, bool replace_existing) {
  const std::string target_name(target);
  // The system renames names, not descriptors: the name must still hold what was written.
  if (!ZEL_TRY(name_holds(*fs_, folder_fd_, temporary_, fd_.get()))) return unexpected(os::Errno{ESTALE});
  // With RENAME_NOREPLACE the kernel checks and renames in one step, so no target can appear in
  // between and be overwritten.
  ZEL_TRY(fs_->renameat(folder_fd_, temporary_.c_str(), folder_fd_, target_name.c_str(),
                        replace_existing ? 0u : unsigned{RENAME_NOREPLACE}));
  // Set before the checks that follow: if one of them fails, the temporary name is no longer this
  // object's to remove.
  renamed_ = true;
  // The name could still be swapped between the first comparison and the rename; looking under the
  // target's name catches that.
  if (!ZEL_TRY(name_holds(*fs_, folder_fd_, target_name, fd_.get()))) return unexpected(os::Errno{ESTALE});
  // The new content is in place but not yet durable: a failed sync is a failed write, so that
  // the caller does not build on it; whatever survives is judged as after a crash.
  return os::sync_folder(*fs_, folder_fd_);
}

Result<void, StorageError> write_file_atomic(os::FileSystem& fs, const Clock& clock,
                                             const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  auto split = os::split_final_name(target.native());
  if (!split || !is_plain_name(split->name) || !is_valid_utf8(split->name)) {
    return unexpected(StorageError::InvalidArgument);
  }
  // The folder stays open until the write returns, so the temporary and the target are resolved in
  // the same folder even if its path changes meanwhile.
  auto folder = os::open_folder(fs, split->folder);
  if (!folder) return unexpected(storage_error_of(folder.error()));
  return write_file_atomic_at(fs, clock, folder->get(), split->name, bytes);
}

Result<void, StorageError> write_file_atomic_at(os::FileSystem& fs, const Clock& clock, int folder_fd,
                                                std::string_view name, std::span<const std::uint8_t> bytes) {
  if (!is_plain_name(name) || !is_valid_utf8(name)) return unexpected(StorageError::InvalidArgument);
  // A number is used up even when the write then fails, so a later attempt gets a fresh name.
  const std::uint64_t counter = write_counter.fetch_add(1);
  auto write =
      AtomicWrite::begin(fs, folder_fd, temporary_file_name(name, ::getpid(), unix_nanoseconds(clock), counter), bytes);
  if (!write) return unexpected(storage_error_of(write.error()));
  if (auto finished = write->finish(name); !finished) return unexpected(storage_error_of(finished.error()));
  return {};
}

OwnerOnlyRead read_owner_only_file(os::FileSystem& fs, const std::filesystem::path& path, std::uint64_t cap) {
  auto split = os::split_final_name(path.native());
  if (!split || !is_plain_name(split->name)) return unexpected(StorageError::InvalidArgument);
  auto folder = os::open_folder(fs, split->folder);
  if (!folder) {
    // A missing folder means a missing file: success with an empty optional, which callers must
    // tell apart from an empty file.
    if (folder.error().code == ENOENT) return std::optional<Bytes>();
    return unexpected(storage_error_of(folder.error()));
  }
  return read_owner_only_file_at(fs, folder->get(), split->name, cap);
}

OwnerOnlyRead read_owner_only_file_at(os::FileSystem& fs, int folder_fd, std::string_view name, std::uint64_t cap) {
  if (!is_plain_name(name)) return unexpected(StorageError::InvalidArgument);
  const std::string file_name(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
  // below then refuses it.
  auto fd = fs.openat(folder_fd, file_name.c_str(), O_RDONLY | O_NONBLOCK | os::kNoFollow, 0);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<Bytes>();
    return unexpected(storage_error_of(fd.error()));
  }
  auto st = fs.fstat(fd->get());
  if (!st) return unexpected(StorageError::Io);
  if (!S_ISREG(st->st_mode)) return unexpected(StorageError::WrongType);
  switch (os::check_owner_only(fs, fd->get(), os::OwnerOnlyFlavour::File)) {
    case os::Answer::Yes:
      break;
    case os::Answer::No:
      return unexpected(StorageError::NotOwnerOnly);
    case os::Answer::Error:
      return unexpected(StorageError::Io);
  }
  const auto reported = static_cast<std::uint64_t>(st->st_size);
  // Refuses an oversized file before a buffer of its size is allocated.
  if (reported > cap) return unexpected(StorageError::TooLarge);
  // cap + 1 must exist: the extra byte is how growth past the cap is seen.
  if (cap == std::numeric_limits<std::uint64_t>::max()) return unexpected(StorageError::InvalidArgument);

  const std::uint64_t limit = cap + 1;
  // The spare byte shows the end of the file: with 10 bytes reported, a read that leaves the
  // 11-byte buffer unfilled finishes the loop.
  Bytes bytes(reported + 1);
  std::size_t total = 0;
  for (;;) {
    auto n = os::read_full(fs, fd->get(), std::span(bytes).subspan(total));
    if (!n) return unexpected(StorageError::Io);
    total += *n;
    // With a cap of 12 and a file growing from 10 to 20 bytes, the buffer goes from 11 to 13, the
    // limit; it fills, the loop stops, and 13 > 12 gives TooLarge.
    if (total < bytes.size() || bytes.size() == limit) break;
    // The file grew while being read: keep reading up to the limit.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size() * 2)));
  }
  if (total > cap) return unexpected(StorageError::TooLarge);
  // Drops the unused tail, so the caller gets exactly the bytes read.
  bytes.resize(total);
  return std::optional<Bytes>(std::move(bytes));
}

}  // namespace zel::storage

/*
 * Judges files and folders through open descriptors and reports failed checks as CatalogError
 * values. The path, identity and folder checks share one route: the caller takes an fstat,
 * path_on_fixed_drive judges path, link count and drive with it, and the statfs it leaves behind
 * goes into the identity. Entries are opened relative to a held folder, and what they are is then
 * read from the new descriptor, not from the name again. No state is kept between calls.
 */
#include "catalog/file_checks.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "catalog/path_text.h"
#include "os/drive_type.h"
#include "os/file_access.h"
#include "os/file_entries.h"

namespace zel::catalog {

Result<void, CatalogError> require_yes(os::Answer answer) {
  switch (answer) {
    case os::Answer::Yes:
      return {};
    case os::Answer::No:
      return unexpected(CatalogError::NotOwnerOnly);
    case os::Answer::Error:
      return unexpected(CatalogError::Io);
  }
  // Reached only by a value outside the three enumerators, which then fails instead of passing.
  return unexpected(CatalogError::Io);
}

ContentStamp content_stamp_of(const struct stat& st) {
  // Seconds are widened to 64 bits before the multiplication, so a narrower time type cannot
  // overflow: 2 s and 5 ns give 2,000,000,005.
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<ContentStamp> content_stamp(os::FileSystem& fs, int fd) {
  auto st = fs.fstat(fd);
  if (!st) return std::nullopt;
  return content_stamp_of(*st);
}

namespace {

// Where the open object is now, judged from its path, from `st` (its fstat, which the caller
// took, or failed to take) and from its file system, asked here and left in `sfs`.
Result<std::string, CatalogError> path_on_fixed_drive(os::FileSystem& fs, int fd, const os::SysResult<struct stat>& st,
                                                      struct statfs& sfs) {
  // The path is judged before the caller's fstat, so an object with no usable path reports
  // NotPlainLocal even when the fstat failed too.
  auto path = os::final_path(fd);
  if (!path) return unexpected(CatalogError::NotPlainLocal);
  if (!is_valid_final_path(path->native())) return unexpected(CatalogError::NotPlainLocal);
  // Callers that dereference their own fstat after this function succeeds rely on this test; they
  // make none themselves.
  if (!st) return unexpected(CatalogError::Io);
  // What the kernel reports for a removed object is its last path with a note appended.
  if (st->st_nlink == 0) return unexpected(CatalogError::Moved);
  auto asked = fs.fstatfs(fd);
  if (!asked) return unexpected(CatalogError::Io);
  // Filled only once fstatfs succeeded, so a caller may use it only after a successful return.
  sfs = *asked;
  switch (os::is_on_fixed_local_drive(*st, sfs)) {
    case os::Answer::Yes:
      return std::move(*path).native();
    case os::Answer::No:
      return unexpected(CatalogError::NotPlainLocal);
    case os::Answer::Error:
      return unexpected(CatalogError::Io);
  }
  return unexpected(CatalogError::Io);
}

}  // namespace

Result<std::string, CatalogError> final_path_on_fixed_drive(os::FileSystem& fs, int fd) {
  struct statfs sfs {};
  return path_on_fixed_drive(fs, fd, fs.fstat(fd), sfs);
}

Result<HandleIdentity, CatalogError> handle_file_identity(os::FileSystem& fs, int fd) {
  const auto st = fs.fstat(fd);
  struct statfs sfs {};
  std::string path = ZEL_TRY(path_on_fixed_drive(fs, fd, st, sfs));
  return HandleIdentity{std::move(path), os::file_identity_of(*st, sfs)};
}

Result<void, CatalogError> is_plain_local_directory(os::FileSystem& fs, int fd) {
  ZEL_TRY(look_at_local_directory(fs, fd));
  return {};
}

Result<FolderLook, CatalogError> look_at_local_directory(os::FileSystem& fs, int fd) {
  const auto st = fs.fstat(fd);
  if (!st) return unexpected(CatalogError::Io);
  // Tested before the path is read, so anything but a folder fails without the path or file system
  // being asked for.
  if (!S_ISDIR(st->st_mode)) return unexpected(CatalogError::NotPlainLocal);
  struct statfs sfs {};
  std::string path = ZEL_TRY(path_on_fixed_drive(fs, fd, st, sfs));
  return FolderLook{*st, HandleIdentity{std::move(path), os::file_identity_of(*st, sfs)}};
}

Result<os::UniqueFd, CatalogError> open_plain_file(os::FileSystem& fs, int folder_fd, std::string_view name,
                                                   struct stat* st) {
  // A string_view need not end in a NUL, which openat requires, so the name is copied.
  const std::string entry(name);
  // Non-blocking, so that a pipe put in the file's place cannot hold the open up.
  auto fd = fs.openat(folder_fd, entry.c_str(), O_RDONLY | O_NONBLOCK | os::kNoFollow, 0);
  if (!fd) return unexpected(catalog_error_of(fd.error()));
  auto looked = fs.fstat(fd->get());
  if (!looked) return unexpected(CatalogError::Io);
  // A read-only open also succeeds on a folder or a pipe, so the type has to be judged afterwards,
  // on the descriptor itself. A rejected one is closed as fd goes out of scope.
  if (!S_ISREG(looked->st_mode)) return unexpected(CatalogError::NotPlainLocal);
  if (st != nullptr) *st = *looked;
  return std::move(*fd);
}

Result<bool, CatalogError> entry_exists(os::FileSystem& fs, int folder_fd, std::string_view name) {
  const std::string entry(name);
  // O_PATH only locates the object, so a file the user may not read still counts as existing and a
  // pipe or device is not really opened.
  auto fd = fs.openat(folder_fd, entry.c_str(), O_PATH | O_CLOEXEC, 0);
  if (fd) return true;
  // With links followed, a dangling link also ends in ENOENT and so counts as absent.
  if (fd.error().code == ENOENT) return false;
  return unexpected(catalog_error_of(fd.error()));
}

Result<void, CatalogError> entry_is(os::FileSystem& fs, int folder_fd, std::string_view name, int fd) {
  const std::string entry(name);
  // Opens the entry itself, so a link put in the file's place shows its own inode and fails the
  // comparison below, even when it points to the held object.
  auto there = fs.openat(folder_fd, entry.c_str(), O_PATH | os::kNoFollow, 0);
  if (!there) {
    if (there.error().code == ENOENT) return unexpected(CatalogError::Moved);
    return unexpected(catalog_error_of(there.error()));
  }
  auto found = fs.fstat(there->get());
  auto held = fs.fstat(fd);
  if (!found || !held) return unexpected(CatalogError::Io);
  // An inode number is unique only within its device, so both must agree. Both objects are open
  // here, so neither number can be freed and reused between the two fstat calls.
  if (found->st_dev != held->st_dev || found->st_ino != held->st_ino) return unexpected(CatalogError::Moved);
  return {};
}

Result<std::string, CatalogError> resolve_path(std::string_view path) {
  auto resolved = os::resolved_path(std::filesystem::path(path));
  // Every failure to resolve, whatever its cause, is reported as Moved.
  if (!resolved) return unexpected(CatalogError::Moved);
  return std::move(*resolved).native();
}

Result<void, CatalogError> lies_directly_in(std::string_view final_path, std::string_view directory_path) {
  if (!is_parent_of(directory_path, final_path)) return unexpected(CatalogError::Moved);
  return {};
}

bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // fcntl answers -1 on failure, which has every bit set, so the sign is tested before the mask; a
  // bad descriptor then gives false.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

Result<std::vector<std::uint8_t>, CatalogError> read_at_most(os::FileSystem& fs, int fd, std::uint64_t cap) {
  if (cap == std::numeric_limits<std::uint64_t>::max()) return unexpected(CatalogError::TooLarge);
  constexpr std::size_t kChunk = 1 << 20;
  // The one extra byte tells a file of exactly cap bytes from a longer one. With a cap of 10 the
  // limit is 11: a 10-byte file reads 10 and passes, a 25-byte file stops at 11 and is TooLarge.
  // The largest cap was refused above because this sum would wrap to 0.
  const std::uint64_t limit = cap + 1;
  // Each read lands in a block that is never cleared first; only what it returned joins the result.
  const std::size_t block_size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit));
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(block_size);
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < limit) {
    // The last block shrinks to what the limit leaves: with a cap of 1,500,000 the reads ask for
    // 1,048,576 and then 451,425 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, limit - bytes.size()));
    auto n = os::read_full(fs, fd, std::span(block.get(), want));
    if (!n) return unexpected(CatalogError::Io);
    bytes.insert(bytes.end(), block.get(), block.get() + *n);
    // A short count is taken as the end of the file. A file ending exactly on a block boundary
    // needs one more read, which returns 0.
    if (*n < want) break;
  }
  if (bytes.size() > cap) return unexpected(CatalogError::TooLarge);
  return bytes;
}

Result<os::UniqueFd, CatalogError> duplicate_handle(int fd) {
  auto copy = os::duplicate_descriptor(fd);
  if (!copy) return unexpected(CatalogError::Io);
  return std::move(*copy);
}

}  // namespace zel::catalog

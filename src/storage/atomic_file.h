// The one durable-write recipe and its reader. Every file the launcher replaces is written as a
// fresh owner-only temporary file beside the target, synced, renamed over the target, and the
// folder synced, so readers and crashes see the old file or the new one, never a mix
// (AtomicWrite; write_file_atomic is the whole recipe in one call). read_owner_only_file reads
// such a file back only while it is still owner-only and within the caller's cap, and tells a
// missing file from a damaged or foreign one. Neither takes a lock: writers of one file serialise
// through that file's named lock. Any thread; the only shared state is the process-wide write
// counter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "os/owner_only.h"
#include "storage/storage_error.h"

namespace zel::storage {

// One durable write, in two steps so that a caller may check the written file, or gate the
// rename, in between. begin() creates the temporary (O_CREAT|O_EXCL, owner-only of the flavour,
// never through a link) relative to the held folder, writes every byte and syncs the file;
// finish() renames it over the target and syncs the folder. A failed sync of the file or of the
// folder is a failed write, never tried again: after a failed sync the system may report the next
// one clean with the data lost. Until the rename, the target is untouched and the temporary is
// removed when this goes away (only while its name still holds the file written); once renamed,
// a failure leaves the new file in place and the caller treats its step as unfinished.
class AtomicWrite {
 public:
  static os::SysResult<AtomicWrite> begin(os::FileSystem& fs, int folder_fd, std::string temporary,
                                          std::span<const std::uint8_t> bytes,
                                          os::OwnerOnlyFlavour flavour = os::OwnerOnlyFlavour::File);

  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite& operator=(AtomicWrite&&) = delete;
  ~AtomicWrite();

  // The written and synced temporary, open for reading and writing.
  int fd() const { return fd_.get(); }
  const std::string& temporary() const { return temporary_; }

  // Renames the temporary over target in the same folder (without replace_existing, only where
  // target does not exist: EEXIST) and syncs the folder. ESTALE when the temporary's name no
  // longer holds the file written, before the rename or after it under the target's name.
  os::SysResult<void> finish(std::string_view target, bool replace_existing = true);

 private:
  AtomicWrite(os::FileSystem& fs, int folder_fd, std::string temporary, os::UniqueFd fd)
      : fs_(&fs), folder_fd_(folder_fd), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  os::FileSystem* fs_;
  int folder_fd_;
  std::string temporary_;
  os::UniqueFd fd_;
  bool renamed_ = false;
};

// Fails, with nothing created, for a target without a parent or a final name (empty, a root,
// ending in "." or "..") or whose final name is not UTF-8. On any failure before the rename the
// temporary file is removed and the target is untouched; once the rename succeeded, so did the
// write.
Result<void, StorageError> write_file_atomic(os::FileSystem& fs, const Clock& clock,
                                             const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The same, for a name inside a folder the caller holds open.
Result<void, StorageError> write_file_atomic_at(os::FileSystem& fs, const Clock& clock, int folder_fd,
                                                std::string_view name, std::span<const std::uint8_t> bytes);

// The bytes, std::nullopt when the file or a folder on its path does not exist, or an error:
// not owner-only, a link, not a regular file, over the cap (a cap of 2^64-1 is always refused),
// or grown past the cap while being read. Reads at most cap + 1 bytes.
using OwnerOnlyRead = Result<std::optional<Bytes>, StorageError>;
OwnerOnlyRead read_owner_only_file(os::FileSystem& fs, const std::filesystem::path& path, std::uint64_t cap);
OwnerOnlyRead read_owner_only_file_at(os::FileSystem& fs, int folder_fd, std::string_view name, std::uint64_t cap);

// ".<name>.<pid>.<unix nanoseconds>.<counter>.tmp": unique within a process by the counter, across
// processes by the pid and across runs of one pid by the time.
std::string temporary_file_name(std::string_view target_name, pid_t pid, unsigned __int128 unix_nanoseconds,
                                std::uint64_t counter);
// Whether `name` is one temporary_file_name gives for that target.
bool is_temporary_file_name(std::string_view name, std::string_view target_name);

}  // namespace zel::storage

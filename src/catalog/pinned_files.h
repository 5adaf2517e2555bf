// Files inside pinned directories: every read, write, replacement and removal the install
// engine, the update runtime and the care actions make in the managed root, the version
// directories and the overlay's settings folder. Each operation re-verifies its directory before
// it touches anything and again right before its final rename or deletion. A write goes to a new
// owner-only temporary file beside the target that is synced and read back before one rename
// puts it in place, so a target is left as it was or replaced by exactly the given bytes.
// Blocking calls on the caller's thread; they take no locks, the callers hold the install
// engine's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/executable_image.h"
#include "catalog/pinned_directory.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "records/installed_identity.h"

namespace zel::catalog {

inline constexpr std::string_view kReleaseRecordName = "release.json";
inline constexpr std::string_view kCurrentPointerName = "current.json";
inline constexpr std::size_t kCurrentPointerMaxBytes = 2'048;
inline constexpr std::string_view kSettingsName = "settings.json";
inline constexpr std::uint64_t kSettingsMaxBytes = 1'048'576;

using Bytes = std::vector<std::uint8_t>;

// Whether `name` is a temporary these operations write beside a file: "<stem>-<pid>-<unix ns>.tmp",
// the stem being the target's name, or "repair" and "release" for the files a repair writes
// into a version directory.
bool is_directory_temporary_name(std::string_view name, std::string_view stem);
inline constexpr std::string_view kRepairTemporaryStem = "repair";
inline constexpr std::string_view kReleaseTemporaryStem = "release";

// Absent (the name leads nowhere, a dangling link included), the bytes, or a failure.
using FileRead = Result<std::optional<Bytes>, CatalogError>;

// Writes bytes (at most max_length) to name in the directory through a temporary named
// "<name>-<pid>-<unix ns>.tmp". Without replace_existing an existing target makes the write
// fail and stay untouched. No temporary survives a failure.
Result<void, CatalogError> write_file_in_directory(os::FileSystem& fs, const Clock& clock,
                                                   const PinnedDirectory& directory, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, std::size_t max_length,
                                                   bool replace_existing);

// The step that puts a written current pointer in place; true when it did.
using CommitStep = std::function<bool()>;
// The install engine's publication gate: runs the commit step under its job-slot lock only while
// the caller's job is still the current one and its admission holds; true only when the step ran
// and succeeded.
using PublicationGate = std::function<bool(const CommitStep&)>;

// Writes "current.json" in the managed root's directory as write_file_in_directory does (at most
// 2,048 bytes), with the final rename run by the gate: the publish gate or the recovery gate.
Result<void, CatalogError> write_current_pointer_through_gate(os::FileSystem& fs, const Clock& clock,
                                                              const PinnedDirectory& root_directory,
                                                              std::span<const std::uint8_t> bytes,
                                                              bool replace_existing, const PublicationGate& gate);

// The install engine's check of a job handle: true while the job is still current.
using JobHandleCheck = std::function<bool()>;

// Creates a new owner-only file under its final name (failing when it exists), syncs it and its
// folder's entry, checking the job (when one is given) between the steps, and reads it back block
// by block. With a memo, the bytes read back are hashed as they are compared and their digests
// kept for the file, so that the checks that follow need not read it again. A failure leaves the
// partial file for the caller, who discards the whole staging directory.
Result<void, CatalogError> create_file_in_directory(os::FileSystem& fs, const PinnedDirectory& directory,
                                                    std::string_view name, std::span<const std::uint8_t> bytes,
                                                    const JobHandleCheck& job, ImageDigestMemo* memo = nullptr);

// Reads an owner-only regular file that lies in the directory, at most cap bytes. A link in the
// name's place fails unless it leads nowhere, which reads as absent.
FileRead read_file_in_directory(os::FileSystem& fs, const PinnedDirectory& directory, std::string_view name,
                                std::uint64_t cap);

// Reads the overlay's "settings.json": a regular file of the user with one link, at most 1 MiB.
// The folder and the file need only belong to the user.
FileRead read_overlay_settings(os::FileSystem& fs, const PinnedDirectory& settings_directory);

// Replaces an existing "settings.json" with bytes; the new file is owner-only.
Result<void, CatalogError> write_overlay_settings(os::FileSystem& fs, const Clock& clock,
                                                  const PinnedDirectory& settings_directory,
                                                  std::span<const std::uint8_t> bytes);

// Deletes "current.json" from the managed root's directory; a missing file fails.
Result<void, CatalogError> remove_current_pointer(os::FileSystem& fs, const PinnedDirectory& root_directory);

// Whether a version directory may be removed as a whole, without removing anything: opened with
// delete access, it holds nothing but "corvane-overlay.exe" and "release.json", each a file of
// the user's own in that very folder or a link (removed as a link, never followed). A second link
// to the executable elsewhere (backup tools make them) does not stop it: removing our name leaves
// the other's data.
Result<void, CatalogError> version_directory_removable(os::FileSystem& fs, const PinnedDirectory& version_directory);

// Removes such a version directory: the entries, then the directory. Any entry that fails the
// check fails the removal before anything is deleted; a failure later does not bring one back.
Result<void, CatalogError> remove_version_directory(os::FileSystem& fs, PinnedDirectory version_directory);

// Removes a folder of "staging" that no attempt needs any more: its files and links (a link is
// removed as a link), then the folder. Anything else in it leaves the folder where it is. Best
// effort: a failure leaves the rest for a later sweep.
void remove_staging_leftover(os::FileSystem& fs, const PinnedDirectory& staging, std::string_view name);

// What a repair of the executable rests on: the installed identity being replaced, the SHA-256
// (64 lowercase hexadecimal digits) of its release manifest's canonical text, and the install
// root's directory, which holds the repair intent.
struct RepairContext {
  records::InstalledIdentity previous;
  std::string manifest_sha256;
  const PinnedDirectory& root_directory;
};

// Rewrites "corvane-overlay.exe" of a version directory: the new bytes go to a temporary file,
// the repair intent naming that file is written, and only then does the temporary replace the
// executable. The old executable stays when anything before the rename fails.
Result<void, CatalogError> repair_executable(os::FileSystem& fs, const Clock& clock,
                                             const PinnedDirectory& version_directory,
                                             std::span<const std::uint8_t> bytes, const RepairContext& context);

// Replaces "release.json" of a version directory (whatever entry holds the name, a link too)
// with a new file of these bytes, put in place by a rename once durable.
Result<void, CatalogError> replace_release_record(os::FileSystem& fs, const Clock& clock,
                                                  const PinnedDirectory& version_directory,
                                                  std::span<const std::uint8_t> bytes);

// Removes what a repair cut off by a kill left in a version directory: the temporaries that
// repair_executable and replace_release_record write there ("repair-<pid>-<unix ns>.tmp",
// "release-<pid>-<unix ns>.tmp"), each a regular file; any other name stays. Only while no
// repair runs (under the install engine's exclusive section). Best effort: a failure leaves the
// rest for a later sweep.
void remove_repair_leftovers(os::FileSystem& fs, const PinnedDirectory& version_directory);

// Writes "managed-repair.v1.json": previous as given, the replacement the same build in the file
// of the given identity, not completed. An existing intent is replaced; a missing one is created,
// and one that appears meanwhile makes the write fail.
Result<void, CatalogError> write_repair_intent(os::FileSystem& fs, const Clock& clock, const RepairContext& context,
                                               const os::FileIdentity& replacement_file);

}  // namespace zel::catalog

// The one table of the managed root: every entry the launcher makes there, with the folder it
// lies in, the form of its name and its type. What the opening and every command find in the
// root is judged against it by the entry itself (lstat: a link is described, never followed)
// before it is used. An entry of one of these names whose type, link count or owner is not its
// row's is set aside by its name and never opened, changed or written through; the opening then
// derives again what it held. One that only lost its owner-only mode gets it back. A name no row
// has is a stranger's: never touched, never removed, and named to the user where a removal
// refuses over it.
// Stateless; blocking calls on the caller's thread. What changes the root runs where the caller
// holds it alone (the opening under the root's lock, or the install engine's exclusive section).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/pinned_directory.h"
#include "core/result.h"
#include "os/file_system.h"

namespace zel::catalog {

// The folders of the root, each holding its own rows: the root itself, "staging", a job's folder
// in it, "versions" and a build's version folder in it.
enum class RootFolder : std::uint8_t { Root, Staging, StagingJob, Versions, Version };

enum class EntryType : std::uint8_t {
  File,        // a regular file of the user's, one link, mode 0600
  Executable,  // the same with mode 0700
  Folder,      // a folder of the user's, mode 0700
  Aside,       // an entry set aside: whatever it is, it is never opened again
};

// Whether an entry stays in the root between the launcher's steps.
enum class EntryLifetime : std::uint8_t {
  // Stands between steps: every verification judges its mode too.
  Standing,
  // Comes and goes while a step works (temporaries, a job's folder and its files), and gets its
  // mode just after it is made: a verification in between may see another.
  Passing,
};

struct RootTableRow {
  std::string_view what;  // what the entry is, in words ("pointer", "version folder")
  RootFolder folder;
  EntryType type;
  // The row's one name, for an entry the launcher always names so; empty for a row of a form.
  std::string_view fixed_name;
  // A row of a form: whether a name is of it, and a name of it as the launcher gives it.
  bool (*named)(std::string_view name);
  std::string (*make_example)();
  // The folder a Folder row's entries hold, when they hold rows of their own.
  std::optional<RootFolder> holds;
  EntryLifetime lifetime;

  bool matches(std::string_view name) const { return fixed_name.empty() ? named(name) : name == fixed_name; }
  std::string example() const { return fixed_name.empty() ? make_example() : std::string(fixed_name); }
};

std::span<const RootTableRow> root_table();

// The row a name of that folder has; none for a stranger's.
const RootTableRow* root_table_row(RootFolder folder, std::string_view name);

// The release sequence a version folder's name gives: "<decimal sequence>-<64 lower-case hex
// digits>", as the launcher names the folder of a build (no sign, no leading zero); none for any
// other name.
std::optional<std::uint64_t> version_folder_sequence(std::string_view name);

// What the entry of a name is, judged by lstat against its row's type.
enum class EntryVerdict : std::uint8_t {
  Absent,
  Fits,
  ModeLost,  // of the row's type, the user's and with one link, but another mode
  Misfit,    // another type (a link, FIFO, socket, device, folder or file), a second link or another owner
};

EntryVerdict judge_stat(const struct stat& st, EntryType type);
Result<EntryVerdict, CatalogError> judge_entry(os::FileSystem& fs, int folder_fd, std::string_view name,
                                               EntryType type);

// Takes the entry of that name out of the folder without following it, and makes the change
// durable: a file, link, FIFO, socket or device is unlinked (a second name of another file goes,
// the other file stays as it is), an empty folder removed, and a folder holding anything renamed
// to "<name>.damaged-<uuid>" in `aside_fd` (a folder of the root) as it is. Ok when nothing is
// there.
Result<void, CatalogError> set_aside_entry(os::FileSystem& fs, int folder_fd, std::string_view name, int aside_fd);
Result<void, CatalogError> set_aside_entry(os::FileSystem& fs, int folder_fd, std::string_view name);

// Makes the entry fit its row: a lost owner-only mode is given back (never through a second
// link), a misfit set aside (folders to `aside_fd`). The verdict found.
Result<EntryVerdict, CatalogError> mend_entry(os::FileSystem& fs, int folder_fd, std::string_view name,
                                              EntryType type, int aside_fd);

// The opening's pass over a held root (whose lock the caller holds): every entry the table knows
// in the root, "staging", "versions" and the folders below them is made to fit its row; strangers
// stay as they are. Best effort: what cannot be mended (a read-only disk) stays, and the reads
// that meet it refuse it.
void root_entries_mend(os::FileSystem& fs, const PinnedDirectory& root, const PinnedDirectory& staging,
                       const PinnedDirectory& versions);

// Every verification's judgement: each entry the table knows in the root and in the folders
// below it is of its row's type, the user's, with one link; a standing one also has its mode.
// Mismatch at the first that is not. `held`: folders of the root the caller holds ("staging",
// "versions"), each judged through its own descriptor where its name still leads to it.
Result<void, CatalogError> root_entries_judge(os::FileSystem& fs, const PinnedDirectory& root,
                                              std::span<const PinnedDirectory* const> held = {});

// The entries a removal of every build meets that the launcher never makes: in "versions", and
// in each version folder there. Paths relative to the root, "/" between names, byte-sorted.
Result<std::vector<std::string>, CatalogError> version_strangers(os::FileSystem& fs, const PinnedDirectory& versions);

}  // namespace zel::catalog

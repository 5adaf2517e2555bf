// Why the system refused a call, where that is something a person can act on: a folder that takes
// no writes (a read-only disk, a folder or an entry the system will not let this user change), a
// full disk, or the process's limit of open files. The file layer notes each failed call here as
// it returns; the step that failed then tells its user the cause the system gave, with the folder
// it gave it for, instead of a bare failure.
//
// Kept per thread: a step's calls and the telling of its failure run on one thread. A later
// failure of another kind replaces an earlier refusal, so that a step that failed for another
// reason is never told as refused; failures a step expects on its way (a name that is missing or
// already there, a folder not empty, a lock another holds) leave the note as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::os {

enum class RefusalKind : std::uint8_t {
  ReadOnly,   // EROFS, EACCES or EPERM on a writing call
  NoSpace,    // ENOSPC or EDQUOT on a writing call
  OpenFiles,  // EMFILE or ENFILE on any call
};

struct Refusal {
  RefusalKind kind = RefusalKind::ReadOnly;
  // ReadOnly and NoSpace: the absolute path of the folder whose write was refused (the folder a
  // file lies in, for a call on the file), as display text (see display_text); empty when the
  // system no longer names it.
  std::string folder;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// What a failed call's errno tells; none for an error of another kind. `writing`: the call
// changes what is on disk (creates, writes, syncs, renames, removes, changes a mode).
std::optional<RefusalKind> refusal_kind_of(int error, bool writing);

// Notes a failed call of this thread on the entry `name` in the folder `fd` (AT_FDCWD with a
// path: the folder of that path), or, without a name, on `fd` itself (a file: its folder; a
// folder: that folder).
void note_failed_call(int error, bool writing, int fd, const char* name = nullptr);
// The same where the caller names the folder's path itself (a layer that fails calls on purpose).
void note_failed_call_in(int error, bool writing, std::string_view folder_path);

// The refusal noted last on this thread, when no failure of another kind came after it.
std::optional<Refusal> last_refusal();
// Whether the refusal noted last is the process's limit of open files: what the step then failed
// to open or read is not known to be damaged.
bool at_open_files_limit();
// Forgets what this thread noted: a step begins.
void forget_refusals();

// Whether this thread met the process's limit of open files since the watch began, whatever it
// noted after: a judgement that must not act on a read the limit cut short asks it before it
// changes anything.
class OpenFilesLimitWatch {
 public:
  OpenFilesLimitWatch();
  bool met() const;

 private:
  std::uint64_t seen_;
};

// A judgement within a step that must see only its own refusals: what the thread noted before
// is set aside while it lives, and given back when the judgement noted nothing of its own.
class RefusalScope {
 public:
  RefusalScope();
  ~RefusalScope();
  RefusalScope(const RefusalScope&) = delete;
  RefusalScope& operator=(const RefusalScope&) = delete;

 private:
  std::optional<Refusal> before_;
};

}  // namespace zel::os

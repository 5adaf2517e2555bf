#include "update/write_failure.h"

#include <errno.h>
#include <fcntl.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/utf8.h"
#include "update/managed_root_store.h"

namespace zel::update {
namespace {

// The folder texts outcomes name, kept for the life of the process: outcomes are values that
// travel freely, and the folders that refuse writes are few.
std::string_view kept_text(std::string text) {
  static std::mutex lock;
  static auto* kept = new std::set<std::string, std::less<>>();
  std::lock_guard hold(lock);
  return *kept->insert(std::move(text)).first;
}

// Whether a refusal the step met on its way is why it failed so. A write the system refused
// fails a step as a failed file operation (or an unavailable root, or a backup not made); a step
// that failed on what it found (a verification, a repair required) failed for that, whatever a
// write before it met. A limit of the process may fail any call, a read as well.
bool told_by(const Outcome& failed, const os::Refusal& refusal) {
  switch (refusal.kind) {
    case os::RefusalKind::ReadOnly:
    case os::RefusalKind::NoSpace:
      return failed == InstallOutcome::Storage || failed == InstallOutcome::Unavailable ||
             failed == InstallOutcome::SettingsBackup;
    case os::RefusalKind::OpenFiles:
      return true;
  }
  return false;
}

}  // namespace

Outcome refusal_told(Outcome failed, const os::Refusal& refusal) {
  switch (refusal.kind) {
    case os::RefusalKind::ReadOnly: return failed.because(OutcomeCause::ReadOnly, kept_text(refusal.folder));
    case os::RefusalKind::NoSpace: return failed.because(OutcomeCause::NoSpace, kept_text(refusal.folder));
    case os::RefusalKind::OpenFiles: return failed.because(OutcomeCause::ProcessLimit, {}, ProcessLimit::OpenFiles);
  }
  return failed;
}

Outcome write_failure_told(const ManagedRootContext& context, Outcome failed) {
  if (failed == InstallOutcome::Ok || failed.cause() != OutcomeCause::None) return failed;
  // Another holder or a job no longer current: nothing the disk did.
  if (failed == InstallOutcome::Conflict) return failed;
  if (const auto refusal = os::last_refusal(); refusal && told_by(failed, *refusal))
    return refusal_told(failed, *refusal);
  const ManagedRootStore* store = context.store().get();
  if (store == nullptr) return failed;
  const catalog::PinnedDirectory& root = store->root_directory();
  auto probe = store->fs().openat(root.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe) return failed;
  const auto kind = os::refusal_kind_of(probe.error().code, true);
  if (!kind) return failed;
  return refusal_told(failed, os::Refusal{*kind, display_text(root.path())});
}

}  // namespace zel::update

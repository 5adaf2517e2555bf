#include "update/write_failure.h"

#include <errno.h>
#include <fcntl.h>

#include "update/managed_root_store.h"

namespace zel::update {

OutcomeCause write_failure_cause(os::Errno error) {
  switch (error.code) {
    case EROFS:
    case EACCES:
    case EPERM:
      return OutcomeCause::ReadOnly;
    default:
      return OutcomeCause::None;
  }
}

Outcome write_failure_told(const ManagedRootContext& context, Outcome failed) {
  if (failed == InstallOutcome::Ok || failed.cause() != OutcomeCause::None) return failed;
  // Another holder or a job no longer current: nothing the disk did.
  if (failed == InstallOutcome::Conflict) return failed;
  const ManagedRootStore* store = context.store().get();
  if (store == nullptr) return failed;
  auto probe = store->fs().openat(store->root_directory().fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe) return failed;
  const OutcomeCause cause = write_failure_cause(probe.error());
  return cause == OutcomeCause::None ? failed : failed.because(cause);
}

}  // namespace zel::update

// What a failed write in the managed root tells the user beyond "storage": that the disk refuses
// writes, so that no retry helps until the user frees it (a read-only mount, a folder the system
// will not let the launcher write). Any thread.
#pragma once

#include "os/file_system.h"
#include "update/install_outcome.h"

namespace zel::update {

class ManagedRootContext;

// The cause a write refused with this errno gives: the disk refuses writes for a read-only file
// system (EROFS) and for a write the system does not permit (EACCES, EPERM); none for any other
// error, which may pass.
OutcomeCause write_failure_cause(os::Errno error);

// A failed writing step as the user is told of it. A step that knows no cause yet came through
// layers that keep only the kind of the failure, so the root is asked once more whether it takes
// a new file: an unnamed one, gone when closed, so that nothing is left behind. Refused as above,
// the step failed because the disk refuses writes; otherwise it stays as it was.
Outcome write_failure_told(const ManagedRootContext& context, Outcome failed);

}  // namespace zel::update

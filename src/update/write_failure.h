// What a failed step in the managed root tells the user beyond its kind: that a folder refuses
// writes, that the disk is full, that the process met a limit of its own (os/refusal.h), so that
// no retry helps until the user frees it. Any thread; told on the thread that ran the step.
#pragma once

#include "os/file_system.h"
#include "os/refusal.h"
#include "update/install_outcome.h"

namespace zel::update {

class ManagedRootContext;

// The cause a refusal of the system gives, with its folder or its limit.
Outcome refusal_told(Outcome failed, const os::Refusal& refusal);

// A failed step as the user is told of it. A step that knows no cause yet is told the refusal the
// system gave this thread on its way, if the last failure it met was one. Without one, the root is
// asked once more whether it takes a new file (an unnamed one, gone when closed, so that nothing
// is left behind): refused for a cause the user can act on, the step failed for it; otherwise it
// stays as it was. Another holder or a job no longer current is never told a cause.
Outcome write_failure_told(const ManagedRootContext& context, Outcome failed);

}  // namespace zel::update

// The opening's answer to damage the launcher did not cause: records of an existing managed
// root that a disk, a cleaner or the user left unreadable are rebuilt from what still verifies,
// or taken away by their names, before anything else reads them. Runs once, while the opening
// holds the root and nothing else works on it.
#pragma once

#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// The root's lock files first (install_locks_mend); then, in the exclusive section: every
// record and build folder of ours gets its owner-only mode back; a build's release record that
// is no plain file is taken away (a repair writes it again); an update journal that cannot be
// read goes (an empty journal); a pointer or transaction that cannot be read is rebuilt for the
// build the intact records name, else for the highest build whose release record and
// executable verify against a signed release (none: nothing is installed); and the accepted
// floor is rebuilt when it cannot be read or no longer accounts for what the root holds: the
// highest release the root still shows was accepted, never lower than the installed build's and
// never lower than it was.
Outcome managed_root_records_mend(const ManagedRootContext& context);

}  // namespace zel::update

// The opening's answer to damage the launcher did not cause: records of an existing managed
// root that a disk, a cleaner or the user left unreadable are rebuilt from what still verifies,
// or taken away by their names, before anything else reads them. Runs once, while the opening
// holds the root and nothing else works on it.
#pragma once

#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// After the root's entries were made to fit the root's table (the opening's mend of the managed
// root), in the exclusive section: an update journal that cannot be read goes (an empty
// journal); a pointer or transaction that cannot be read is rebuilt for the build the intact
// records name, else for the highest build whose release record verifies against a signed
// release, its executable intact or not (a damaged one is repaired from its release, never given
// up for an older build; none: nothing is installed); and the accepted
// floor is rebuilt when it cannot be read or no longer accounts for what the root holds: the
// highest release the root still shows was accepted, never lower than the installed build's and
// never lower than it was.
Outcome managed_root_records_mend(const ManagedRootContext& context);

}  // namespace zel::update

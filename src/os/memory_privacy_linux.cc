/*
 * Clears the process's dumpable flag through prctl; a nonzero result becomes false.
 */
#include "os/memory_privacy.h"

#include <sys/prctl.h>

namespace zel::os {

bool keep_memory_from_other_processes() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace zel::os

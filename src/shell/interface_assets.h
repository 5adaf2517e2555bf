// The interface's build output, stored in the program at build time.
#pragma once

#include "shell/stored_assets.h"

namespace zel::shell {

const StoredAssetTable& interface_assets();

}  // namespace zel::shell

// Where the catalog tests find their fixture programs (the catalog_fixtures target): the program
// built with its version data, as a fixed-address program and as a library, and with mixed data.
#pragma once

#include <filesystem>

namespace zel::catalog {

inline const std::filesystem::path kFixtures = ZEL_CATALOG_FIXTURES;

}  // namespace zel::catalog

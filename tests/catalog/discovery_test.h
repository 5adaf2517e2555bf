// The fixture of the discovery and catalog service tests: the overlay programs built with their
// version data, copied into place under the executable's name, and catalogs that list a given
// digest.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "catalog/catalog_test.h"
#include "catalog/embedded_catalog.h"
#include "catalog/fixture_programs.h"
#include "storage/digest.h"
#include "support/test_files.h"

namespace zel::catalog {

class DiscoveryTest : public CatalogTest {
 protected:
  // Copies a fixture program into folder (made if missing) as name, mode 0700.
  std::filesystem::path install(const std::filesystem::path& folder, const char* fixture = "program",
                                const char* name = "corvane-overlay.exe") {
    make_folder(folder);
    const auto target = folder / name;
    zel::testing::write_file(target, zel::testing::read_file(kFixtures / fixture), 0700);
    return target;
  }

  static storage::Sha256Digest digest_of(const std::filesystem::path& path) {
    const std::string bytes = zel::testing::read_file(path);
    return storage::sha256_digest(zel::testing::as_bytes(bytes));
  }

  // The built-in catalog text with its build's digest replaced.
  static std::string catalog_listing(const storage::Sha256Digest& digest) {
    std::string text(built_in_catalog().text);
    const std::string old = storage::to_hex(built_in_catalog().official_sha256);
    const auto at = text.find(old);
    if (at == std::string::npos) throw std::logic_error("digest not in the catalog text");
    return text.replace(at, old.size(), storage::to_hex(digest));
  }

  static CatalogProduct product_listing(const storage::Sha256Digest& digest) {
    auto products = parse_catalog(catalog_listing(digest));
    if (!products) throw std::logic_error("test catalog does not parse");
    return products->front();
  }
};

}  // namespace zel::catalog

/*
 * Turns JSON text into catalog records. The raw catalog is only parsed, while a product library
 * read through read_product_library must also pass a check of its contents.
 */
#include "records/catalog_records.h"

#include <algorithm>

#include "records/record_rules.h"

namespace zel::records {

RecordResult<RawCatalog> deserialize_raw_catalog(std::string_view text) { return read_json_text<RawCatalog>(text); }

RecordResult<ProductLibrary> deserialize_product_library(std::string_view text) {
  return read_json_text<ProductLibrary>(text);
}

// An empty list passes. As every product must carry the same managed key and keys may not repeat,
// a second product always fails, whatever kMaxLibraryProducts allows.
bool check_product_library(const ProductLibrary& library) {
  if (library.schema_version != 1 || library.products.size() > kMaxLibraryProducts) return false;
  for (auto product = library.products.begin(); product != library.products.end(); ++product) {
    if (product->product_key != kManagedProductId || product->display_name != kManagedProductName) return false;
    const auto same_key = [&](const LibraryProduct& earlier) { return earlier.product_key == product->product_key; };
    if (std::any_of(library.products.begin(), product, same_key)) return false;
  }
  return true;
}

// A parse error is passed on as it is; a well-formed library with wrong contents becomes
// InvalidValue.
RecordResult<ProductLibrary> read_product_library(std::string_view body) {
  auto library = deserialize_product_library(body);
  if (!library) return library;
  if (!check_product_library(*library))
    return unexpected(RecordError{RecordErrorKind::InvalidValue, "invalid library response"});
  return library;
}

}  // namespace zel::records

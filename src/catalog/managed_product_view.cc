/*
 * Assembles one JSON object in a fixed key order by lending a single writer to each
 * caller-supplied part in turn.
 */
#include "catalog/managed_product_view.h"

#include "catalog/embedded_catalog.h"
#include "records/record_rules.h"

namespace zel::catalog {

// A null overlay_display omits its key. The writers run before this returns, and an empty detail
// or runtime throws std::bad_function_call.
records::RecordResult<std::string> serialize_managed_product_view(const JsonPartWriter& detail,
                                                                  const JsonPartWriter& runtime,
                                                                  const JsonPartWriter* overlay_display) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("productKey");
  writer.string(records::kManagedProductId);
  writer.key("detail");
  detail(writer);
  writer.key("runtime");
  runtime(writer);
  if (overlay_display != nullptr) {
    writer.key("overlayDisplay");
    (*overlay_display)(writer);
  }
  writer.end_object();
  return std::move(writer).take_text();
}

}  // namespace zel::catalog

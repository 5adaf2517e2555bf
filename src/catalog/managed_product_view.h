// The answer of the managed product read: the product key, the update runtime's detail, the
// overlay's status record and, when the launch has one, the overlay's display status. Those
// parts belong to subsystems above the catalog, so each comes with its own writer. Pure
// function; any thread.
#pragma once

#include <functional>
#include <string>

#include "records/json_writer.h"
#include "records/record_error.h"

namespace zel::catalog {

// Writes one JSON value.
using JsonPartWriter = std::function<void(records::JsonWriter&)>;

// {"productKey":"corvane-overlay","detail":…,"runtime":…,"overlayDisplay":…}; the last key is
// left out, not null, without a display status.
records::RecordResult<std::string> serialize_managed_product_view(const JsonPartWriter& detail,
                                                                  const JsonPartWriter& runtime,
                                                                  const JsonPartWriter* overlay_display);

}  // namespace zel::catalog

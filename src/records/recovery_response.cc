/*
 * Writes a recovery response as JSON text, following its layout.
 */
#include "records/recovery_response.h"

namespace zel::records {

RecordResult<std::string> serialize_recovery_response(const RecoveryResponse& response) {
  return write_json_text(response);
}

}  // namespace zel::records

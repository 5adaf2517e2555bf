/*
 * Writes whichever answer the variant holds as JSON, by that type's own layout.
 */
#include "records/workspace_records.h"

namespace zel::records {

RecordResult<std::string> serialize_workspace_response(const WorkspaceResponse& response) {
  return std::visit([](const auto& answer) { return write_json_text(answer); }, response);
}

}  // namespace zel::records

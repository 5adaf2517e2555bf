#include "config/permissions.h"

namespace zel::config {

std::optional<std::string> facility_refusal(std::string_view command_name) {
  if (!command_name.starts_with(kFacilityCommandPrefix)) return std::nullopt;
  // The allowed tables are empty, so every facility command ends here.
  return "Command " + std::string(command_name) + " not allowed by ACL";
}

}  // namespace zel::config

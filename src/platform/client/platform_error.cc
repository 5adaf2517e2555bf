/*
 * Maps each failure kind to a fixed sentence for display. Two kinds add a number from the error,
 * the cap in bytes or the HTTP status; the error envelope is left out of the text.
 */
#include "platform/client/platform_error.h"

namespace zel::platform {

std::string platform_error_text(const PlatformError& error) {
  switch (error.kind) {
    case PlatformErrorKind::InvalidOrigin:
      return "invalid platform origin";
    case PlatformErrorKind::InsecureOrigin:
      return "insecure platform origin";
    case PlatformErrorKind::InvalidRequest:
      return "invalid platform request";
    case PlatformErrorKind::Transport:
      return "platform transport failed";
    case PlatformErrorKind::Connection:
      return "platform connection failed";
    case PlatformErrorKind::ResponseTooLarge:
      return "platform response exceeds " + std::to_string(error.limit) + " bytes";
    case PlatformErrorKind::InvalidResponse:
      return "invalid platform response";
    case PlatformErrorKind::UnexpectedStatus:
      return "platform returned unexpected HTTP status " + std::to_string(error.status);
  }
  // Reached when the kind holds a value outside the enumerators; the switch has no default.
  return "platform transport failed";
}

}  // namespace zel::platform

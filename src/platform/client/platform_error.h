// How a call to the platform fails: one closed list of kinds, in a fixed order (the kind's
// number), and the display text of each. Texts never carry a token, a body or a URL. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/session_records.h"

namespace zel::platform {

enum class PlatformErrorKind : std::uint8_t {
  InvalidOrigin,     // the base address is no API origin
  InsecureOrigin,    // plain http to a host other than this machine
  InvalidRequest,    // a request that cannot be built: empty segment, bad token, body too large
  Transport,         // sending or reading failed after the connection stood (time-outs included)
  Connection,        // no connection was established: name, connect or TLS handshake failed
  ResponseTooLarge,  // a body over the client's cap
  InvalidResponse,   // an expected answer that is not what the request requires
  UnexpectedStatus,  // another status than the request expects
};

struct PlatformError {
  PlatformError(PlatformErrorKind kind) : kind(kind) {}  // NOLINT: a kind is an error
  static PlatformError too_large(std::uint64_t limit) {
    PlatformError error(PlatformErrorKind::ResponseTooLarge);
    error.limit = limit;
    return error;
  }
  static PlatformError unexpected_status(std::uint16_t status, std::optional<records::ApiErrorEnvelope> envelope) {
    PlatformError error(PlatformErrorKind::UnexpectedStatus);
    error.status = status;
    error.envelope = std::move(envelope);
    return error;
  }

  PlatformErrorKind kind;
  std::uint64_t limit = 0;   // ResponseTooLarge: the cap in bytes
  std::uint16_t status = 0;  // UnexpectedStatus: the HTTP status
  std::optional<records::ApiErrorEnvelope> envelope;  // UnexpectedStatus: the platform's error body, if it read
};

// The display text, e.g. "platform returned unexpected HTTP status 503".
std::string platform_error_text(const PlatformError& error);

}  // namespace zel::platform

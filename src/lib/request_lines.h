// The core host's input, one request line at a time, read straight from the descriptor
// into wiping storage: a sign-in request carries a password, so no line is ever copied
// into memory that is freed or kept unwiped, and each line is wiped as soon as the next one
// is asked for. One reader per descriptor, on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/secure_buffer.h"

namespace zel::lib {

class RequestLines {
 public:
  // Reads fd in pieces of `chunk` bytes; the storage grows only for a line longer than that.
  explicit RequestLines(int fd, std::size_t chunk = 64 * 1024);

  // The next line without its line feed (a last line without one counts too); none at the
  // end of input or when reading fails. Wipes the line handed out before. The view is valid
  // until the next call.
  std::optional<std::string_view> next();

 private:
  bool fill();

  int fd_;
  std::size_t chunk_;
  SecureBuffer buffer_;
  std::size_t start_ = 0;   // the first byte not yet handed out
  std::size_t handed_ = 0;  // the bytes of the line handed out last, ending at start_
  bool ended_ = false;
};

}  // namespace zel::lib

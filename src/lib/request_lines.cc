#include "lib/request_lines.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zel::lib {

RequestLines::RequestLines(int fd, std::size_t chunk) : fd_(fd), chunk_(chunk) { buffer_.reserve(chunk); }

std::optional<std::string_view> RequestLines::next() {
  secure_wipe(buffer_.data() + start_ - handed_, handed_);
  handed_ = 0;
  for (;;) {
    const std::string_view rest = buffer_.view().substr(start_);
    const std::size_t end = rest.find('\n');
    if (end != std::string_view::npos || (ended_ && !rest.empty())) {
      const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
      handed_ = length;
      start_ += length;
      return rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    }
    if (ended_ || !fill()) return std::nullopt;
  }
}

// Moves what is left to the front, wiping the bytes it leaves, and reads one more piece.
bool RequestLines::fill() {
  const std::size_t left = buffer_.size() - start_;
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, left);
    secure_wipe(buffer_.data() + left, start_);
    buffer_.resize(left);
    start_ = 0;
  }
  // The wiping allocator leaves no copy behind when a long line makes the storage grow.
  if (buffer_.capacity() - left < chunk_) buffer_.reserve(std::max(left + chunk_, 2 * buffer_.capacity()));
  buffer_.resize(left + chunk_);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + left, chunk_);
    if (n < 0 && errno == EINTR) continue;
    buffer_.resize(left + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) ended_ = true;
    return true;
  }
}

}  // namespace zel::lib

/*
 * Zeroes a block with explicit_bzero; null or zero size does nothing.
 */
#include "core/secure_buffer.h"

#include <string.h>

namespace zel {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace zel

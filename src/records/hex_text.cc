/*
 * Length is compared first, so empty or shortened text fails at once; upper-case digits are
 * refused too.
 */
#include "records/hex_text.h"

#include <algorithm>

namespace zel::records {

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zel::records

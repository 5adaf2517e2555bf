// A probe for secrets left in freed memory. Linked into a test executable as a source file
// (never through a library), it replaces the global operator new and delete of that
// executable: while a probe is armed, every block given back is scanned for the probe's
// pattern before it returns to the heap. Blocks freed by C code (malloc/free) are not seen.
// One probe at a time; arm it on the test's thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel::testing {

class FreedBlockProbe {
 public:
  // Arms the probe for `pattern`, which must outlive it.
  explicit FreedBlockProbe(std::string_view pattern);
  ~FreedBlockProbe();
  FreedBlockProbe(const FreedBlockProbe&) = delete;
  FreedBlockProbe& operator=(const FreedBlockProbe&) = delete;

  // Freed blocks that held the pattern since the probe was armed.
  std::size_t hits() const;
};

}  // namespace zel::testing

#include "os/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace zel::os {

void set_current_thread_name(std::string_view name) {
  // 16 bytes with the terminator; a longer name would make the call fail with ERANGE.
  constexpr std::size_t kKernelLimit = 15;
  const std::string cut(name.substr(0, std::min(name.size(), kKernelLimit)));
  // A name is a convenience for people reading tools: a failure changes nothing else.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace zel::os

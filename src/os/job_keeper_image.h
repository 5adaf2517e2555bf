// The keeper's own program (os/job_keeper_main.c) as the launcher carries it, to start it from a
// sealed in-memory file; empty in builds that carry none (the fuzzing build). Any thread.
#pragma once

#include <string_view>

namespace zel::os {

std::string_view job_keeper_image();

}  // namespace zel::os

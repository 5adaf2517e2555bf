// The state of the user's run of the overlay from the current install (a user launch, as against
// a health check's run): what the install engine reads before it touches the build, and what the
// launch writes while it uses it. Its own small header, so that the launch side can name it
// without the whole root store.
#pragma once

#include <cstdint>

namespace zel::update {

// Idle: nothing runs from the current install. Reserved: a launch is being admitted (only the
// install engine's reservation sets it). Running, then Stopping once its end was asked for or
// seen. Unknown: a run was let go without a confirmed end; nobody can tell whether the build is
// still in use, and it stays so (final).
enum class UserRunState : std::uint8_t { Idle = 0, Reserved = 1, Running = 2, Stopping = 3, Unknown = 4 };

}  // namespace zel::update

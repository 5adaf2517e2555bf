// The shell's application state: the sign-in side of the launcher (platform client,
// session vault and signed-in session), built once at start-up and placed in the managed
// state. Immutable after start-up; any thread may read it.
#pragma once

#include <memory>

namespace zel::auth {
class AuthService;
}  // namespace zel::auth

namespace zel::state {

struct LauncherAppState {
  // Absent when the platform client or the session vault could not be set up at start;
  // the launcher then runs signed out for the whole process.
  std::shared_ptr<auth::AuthService> sign_in;
};

}  // namespace zel::state

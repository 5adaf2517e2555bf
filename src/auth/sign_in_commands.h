// The bodies of the sign-in commands of the web interface and the start-up of the sign-in
// service. launcher_initialize restores the stored session on its first call of a run and
// reports the status afterwards; launcher_login signs in with an e-mail address and a password.
// Both answer the JSON text of the sign-in status and nothing else: a failed sign-in is a status,
// never an error of the command.
//
// Both hold the session lock across their platform exchanges. The plain forms block the calling
// thread, waiting for the lock there; the command dispatcher runs the steps instead, which wait
// for the lock without a thread (auth/session_step.h). A stop request (the call abandoned)
// releases everything, wiping the secrets held.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/session_step.h"
#include "core/clock.h"
#include "os/file_system.h"
#include "platform/client/platform_client.h"
#include "records/command_requests.h"

namespace zel::auth {

// The only window whose calls these commands serve.
inline constexpr std::string_view kLauncherWindowLabel = "launcher";

// The sign-in service of a launcher run: the platform client and the session vault, or none when
// either cannot be set up (the sign-in commands then answer "unavailable"). The product passes
// the built-in configuration; tests and the demo their own. `clock` must outlive the service.
std::shared_ptr<AuthService> launcher_auth_service_new(const platform::PlatformClientConfig& config,
                                                       os::FileSystem& fs, const Clock& clock);

// The commands as steps: the caller check and the generation work before the lock are done.
SessionStep<std::string> launcher_initialize_step(std::string_view window_label,
                                                  const std::shared_ptr<AuthService>& auth);
SessionStep<std::string> launcher_login_step(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                                             records::WireRequest request);

// `auth` is the service of the launcher's state, null when it has none.
std::string launcher_initialize(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                                std::stop_token stop = {});

// `request` has passed the login request's reader; its password is wiped when this returns.
std::string launcher_login(std::string_view window_label, const std::shared_ptr<AuthService>& auth,
                           records::WireRequest request, std::stop_token stop = {});

}  // namespace zel::auth

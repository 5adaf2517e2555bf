// The launcher's values for the demo platform: its loopback address, its throw-away certificate
// authority, its catalog and its release feeds, read from the file the running demo platform
// writes; and the demo's interface, whose walkthrough video is a stand-in on the page's origin. zel-launcher-demo and the window's demo probe start the launcher with them; the
// product binary links none of this.
#pragma once

#include <optional>
#include <string>

#include "startup/run.h"

namespace zel::demo {

// Points `options` at the demo platform described in the file at `path`. Answers what is wrong
// when the file cannot be read or names no usable catalog. The catalog lives until the process
// ends (the launcher holds it for its whole run); call once per process.
std::optional<std::string> apply_demo_launcher_config(const std::string& path, startup::RunOptions& options);

}  // namespace zel::demo

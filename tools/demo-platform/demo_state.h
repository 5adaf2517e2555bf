// What the demo keeps between runs, in a folder of the build (never in the source tree): the
// demo account's password and the keys its releases are signed with. Made on the first run,
// read again on later ones, so a launcher built against them keeps trusting them.
#pragma once

#include <filesystem>
#include <string>

#include "demo_platform.h"
#include "support/test_keys.h"

namespace zel::demo {

struct DemoState {
  DemoAccount account;
  testing::P256TestKey manifest_key;    // signs release manifests
  testing::MinisignTestKey artifact_key;  // signs release artifacts
};

// The demo account's address; its password is made afresh for each build folder.
inline constexpr std::string_view kDemoEmail = "demo@zel-launcher.test";

// Reads "state.json" in `folder`, or makes a new state and saves it there first (the folder
// 0700, the file 0600, written whole under a temporary name). Throws when the folder cannot be
// used or the file is damaged: the demo then says so instead of replacing keys silently.
DemoState load_or_create_demo_state(const std::filesystem::path& folder);

}  // namespace zel::demo

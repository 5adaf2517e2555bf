/*
 * Pins exact results of the configuration functions: the content security policy text, script
 * hashes added to it, the refusal of facility commands and the window icon's size. Each test
 * compares whole values, so a changed space or a reordered directive fails too.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/permissions.h"

namespace zel::config {
namespace {

TEST(ConfigTest, ThePolicyIsOneLineOfSixDirectives) {
  EXPECT_EQ(content_security_policy("media.example"),
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; media-src 'self' "
            "https://media.example/media/corvane-overlay-v6.mp4");
}

TEST(ConfigTest, ScriptHashesJoinTheScriptDirectiveOnly) {
  // The hashes keep this order and follow the sources already in the directive.
  const std::string_view two[] = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string_view policy;
    std::string_view expected;
  };
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; media-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; media-src 'self'"},
      {"script-src 'self'", "script-src 'self' 'sha256-a' 'sha256-b'"},
      // "script-src-elem" and a source naming the directive are not the directive.
      {"script-src-elem 'self'; default-src x-script-src", "script-src-elem 'self'; default-src x-script-src"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, two), c.expected) << c.policy;
  // With no hashes the policy comes back unchanged, without a trailing space.
  EXPECT_EQ(policy_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

TEST(ConfigTest, FacilityCommandsAreRefusedAndApplicationCommandsAreNotJudged) {
  EXPECT_EQ(facility_refusal("plugin:window|start_dragging"),
            "Command plugin:window|start_dragging not allowed by ACL");
  EXPECT_EQ(facility_refusal("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
  // No value means only that this function has no refusal to give, not that the command is
  // permitted.
  EXPECT_EQ(facility_refusal("launcher_window_start_dragging"), std::nullopt);
}

TEST(ConfigTest, TheWindowIconIsSquareRgba) {
  // 262144 is 256 * 256 * 4: a side of 256 pixels, four bytes each. Only the total is compared.
  EXPECT_EQ(default_window_icon().size(), 262144u);
}

}  // namespace
}  // namespace zel::config

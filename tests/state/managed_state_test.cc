/*
 * Checks a registry that holds one shared service per type: looking up a type gives null before it
 * is placed and the very same shared object afterwards.
 */
#include "state/managed_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "state/launcher_app_state.h"

namespace zel::state {
namespace {

struct Reports {
  int permits = 1;
};

TEST(ManagedStateTest, EachTypeIsFoundUnderItsOwnKey) {
  ManagedState managed;
  EXPECT_EQ(managed.get<Reports>(), nullptr);

  auto reports = std::make_shared<Reports>();
  managed.manage(reports);
  managed.manage(std::make_shared<LauncherAppState>());

  EXPECT_EQ(managed.get<Reports>(), reports);
  ASSERT_NE(managed.get<LauncherAppState>(), nullptr);
  EXPECT_EQ(managed.get<LauncherAppState>()->sign_in, nullptr);
}

TEST(ManagedStateDeathTest, PlacingATypeTwiceEndsTheProcess) {
  ManagedState managed;
  managed.manage(std::make_shared<Reports>());
  // The second placement runs in a child process, so the test itself outlives the abort.
  EXPECT_DEATH(managed.manage(std::make_shared<Reports>()), "already holds a service");
}

}  // namespace
}  // namespace zel::state

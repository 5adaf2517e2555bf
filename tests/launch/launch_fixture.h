// What the launch tests share: a spawner, a registration that records what is written through
// it, and the stand-in overlay started through an OverlayChild.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launch/overlay_child.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/temp_home.h"

namespace zel::launch {

// Keeps the run states in the order they were reported. The mutex guards the list because a launch
// task writes from its own thread while the test's thread polls it.
class RecordingRegistration final : public LaunchRegistration {
 public:
  // A refused write is still recorded; refuse() changes only the answer.
  bool user_run_state_set(UserRunState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(state);
    return !refuse_;
  }
  // Counts as a write of Idle, and hands back an identity with only the product id set.
  std::optional<records::InstalledIdentity> user_run_lease_release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(UserRunState::Idle);
    records::InstalledIdentity identity;
    identity.product_id = "corvane-overlay";
    return identity;
  }
  // Once a child was created its end is not known here, so the state recorded is Unknown; without
  // one it is Idle.
  void release(bool child_created) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(child_created ? UserRunState::Unknown : UserRunState::Idle);
  }
  // Returns a copy, which the caller can go through after the lock is dropped while further writes
  // arrive.
  std::vector<UserRunState> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::optional<UserRunState> last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.empty() ? std::nullopt : std::optional(writes_.back());
  }
  void refuse() { refuse_ = true; }

 private:
  mutable std::mutex mutex_;
  std::vector<UserRunState> writes_;
  bool refuse_ = false;
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = os::ProcessSpawner::start();
    ASSERT_TRUE(started.has_value());
    spawner_ = *started;
  }

  // The target as preparation leaves it: the held executable and a check that it is still the
  // file that was verified.
  LaunchTarget target_for(const zel::testing::FakeOverlay& overlay) {
    struct stat verified {};
    EXPECT_EQ(::stat(overlay.path().c_str(), &verified), 0);
    // The stat result is captured by value, so the check stays valid after this call returns.
    // Device and inode together identify a file, so a different file put at the same path does not
    // match even with equal contents.
    return LaunchTarget{overlay.path().string(), overlay.open_executable(), [verified](int fd) {
                          struct stat now {};
                          return ::fstat(fd, &now) == 0 && now.st_dev == verified.st_dev &&
                                 now.st_ino == verified.st_ino;
                        }};
  }

  Result<OverlayChild, OverlayProcessError> create(LaunchTarget target, const char* const* environment = nullptr) {
    // The list ends at a null pointer, so an empty environment is an array holding just that.
    const char* none[] = {nullptr};
    auto variables = overlay_environment(environment != nullptr ? environment : none);
    EXPECT_TRUE(variables.has_value());
    return OverlayChild::create(*spawner_, std::move(target), registration_,
                                os::UniqueFd(::open(kOverlayWorkingFolder, O_PATH | O_DIRECTORY | O_CLOEXEC)),
                                variables.value_or(std::vector<std::string>{}), *clock_);
  }

  // The overlay started and running its behaviour.
  OverlayChild start(const zel::testing::FakeOverlay& overlay) {
    // Failures are thrown because gtest's ASSERT macros cannot be used in a function that returns
    // a value. The wait follows resume(), as the overlay can announce its pid only once it has
    // been let run.
    auto child = create(target_for(overlay));
    if (!child) throw std::runtime_error("the overlay did not start");
    if (!child->resume()) throw std::runtime_error("the overlay did not resume");
    if (!overlay.wait_pid()) throw std::runtime_error("the overlay did not get ready");
    return std::move(*child);
  }

  zel::testing::TempHome home_;
  std::shared_ptr<os::ProcessSpawner> spawner_;
  // Tests that launch several times put a new one here between launches, so that earlier writes do
  // not count.
  std::shared_ptr<RecordingRegistration> registration_ = std::make_shared<RecordingRegistration>();
  // The clock of the children created from here on.
  const ::zel::Clock* clock_ = &::zel::SystemClock::instance();
};

}  // namespace zel::launch

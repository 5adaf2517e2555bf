/*
 * Checks how the recovery code fixes its profile folder and reads settings.json from it. A profile
 * holds no directory until init succeeds, and later init calls leave the first directory in place.
 * The reader then reports what it found as an outcome, running from no profile through a missing
 * folder and a missing file to bytes or a storage failure.
 */
#include "recovery/recovery_profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace zel::recovery {
namespace {

namespace fs = std::filesystem;

class RecoveryProfileTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home.data() / "Corvane"; }
  void write_settings(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(folder() / "settings.json", std::ios::binary) << bytes;
  }
  SettingsRead read() { return read_recovery_settings(os::LinuxFileSystem::instance(), profile); }

  testing::TempHome home;
  RecoveryProfile profile;
};

TEST_F(RecoveryProfileTest, IsFixedOnceUnderTheDataFolder) {
  EXPECT_EQ(profile.directory(), nullptr);
  ASSERT_TRUE(profile.init());
  ASSERT_NE(profile.directory(), nullptr);
  EXPECT_EQ(*profile.directory(), fs::weakly_canonical(home.data()) / "Corvane");
  EXPECT_EQ(profile.init("/elsewhere").error(), RecoveryProfileError::AlreadySet);
  EXPECT_EQ(*profile.directory(), fs::weakly_canonical(home.data()) / "Corvane");
}

// This sets state shared by the whole process, so the first assertion holds only if nothing
// earlier in the same process has called recovery_profile_init.
TEST_F(RecoveryProfileTest, TheProcessProfileIsFixedByTheFirstInitOnly) {
  ASSERT_TRUE(recovery_profile_init());
  const fs::path first = *process_recovery_profile().directory();
  EXPECT_EQ(first, fs::weakly_canonical(home.data()) / "Corvane");
  const auto again = recovery_profile_init();
  ASSERT_FALSE(again);
  EXPECT_EQ(recovery_profile_error_text(again.error()), "recovery profile initialized");
  EXPECT_EQ(*process_recovery_profile().directory(), first);
}

TEST_F(RecoveryProfileTest, ReadingTellsEachCaseApart) {
  EXPECT_EQ(read().outcome, SettingsReadOutcome::NoProfile);
  ASSERT_TRUE(profile.init(home.data()));
  EXPECT_EQ(read().outcome, SettingsReadOutcome::MissingProfile);
  fs::create_directories(folder());
  EXPECT_EQ(read().outcome, SettingsReadOutcome::AbsentFile);

  write_settings(R"({"snapGrid":8})");
  const SettingsRead found = read();
  ASSERT_EQ(found.outcome, SettingsReadOutcome::Read);
  EXPECT_EQ(std::string(found.bytes.begin(), found.bytes.end()), R"({"snapGrid":8})");
  EXPECT_TRUE(found.directory.has_value());

  // Too large is a storage failure, not an invalid document.
  write_settings(std::string(1'048'577, ' '));
  // The limit is inclusive: 1,048,577 bytes fail, while 1,048,576 (1024 * 1024) are read. Blanks
  // are enough here because the reader returns bytes without parsing them.
  EXPECT_EQ(read().outcome, SettingsReadOutcome::StorageFailure);
  write_settings(std::string(1'048'576, ' '));
  EXPECT_EQ(read().outcome, SettingsReadOutcome::Read);

  // The regular file has to go first, since create_symlink fails on an existing name. The link's
  // target is small and readable, so only the link itself can cause the failure.
  fs::remove(folder() / "settings.json");
  std::ofstream(home.root() / "elsewhere.json") << "{}";
  fs::create_symlink(home.root() / "elsewhere.json", folder() / "settings.json");
  EXPECT_EQ(static_cast<int>(read().outcome), static_cast<int>(SettingsReadOutcome::StorageFailure))
      << "a link is never followed";
}

}  // namespace
}  // namespace zel::recovery

// The launcher's stores when the desktop's data and config folders are open to everyone's writing:
// another user may then have made the launcher's first folders before it ran. Whatever that user
// made is refused, and nothing of ours is written into it; a first folder of the user's own that
// others may write in is narrowed and used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auth/session_vault.h"
#include "catalog/catalog_service.h"
#include "core/clock.h"
#include "lib/application_folder.h"
#include "os/file_system.h"
#include "recovery/recovery_profile.h"
#include "storage/data_protection.h"
#include "storage/key_store.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

struct Store {
  const char* name;
  std::function<bool()> usable;
};

class ForeignFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& base : {home_.data(), home_.config()}) {
      fs::create_directories(base);
      ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
    }
  }

  // Every store that keeps something in one of the launcher's first folders, by what the
  // launcher does with it.
  std::vector<Store> stores() {
    return {
        {"session vault", [this] { return auth::SessionVault::open(files_, clock_).has_value(); }},
        {"install state", [this] { return catalog::catalog_install_state_path(files_).has_value(); }},
        {"master key",
         [this] {
           const std::array<std::uint8_t, 3> secret{1, 2, 3};
           const std::array<std::uint8_t, os::kProtectionEntropySize> entropy{};
           return storage::dpapi_protect(files_, secret, entropy).has_value();
         }},
        {"managed root", [this] { return lib::application_folder(files_, "updates").has_value(); }},
        {"web view data", [this] { return lib::application_folder(files_, "webview").has_value(); }},
        {"settings profile",
         [this] {
           recovery::RecoveryProfile profile;
           if (!profile.init(home_.data())) return false;
           return recovery::read_recovery_settings(files_, profile).outcome !=
                  recovery::SettingsReadOutcome::StorageFailure;
         }},
        {"key store",
         [this] {
           storage::KeyStore keys(files_, clock_, home_.config());
           return keys.write_value("Software\\Zel\\Launcher", "A", {storage::KeyValueType::Dword, {1, 0, 0, 0}})
               .has_value();
         }},
    };
  }

  testing::TempHome home_;
  os::FileSystem& files_ = os::LinuxFileSystem::instance();
  const Clock& clock_ = SystemClock::instance();
};

TEST_F(ForeignFoldersTest, EveryStoreWorksInFoldersOfItsOwn) {
  // The overlay's profile folder, as the overlay leaves it: the user's, open to reading.
  fs::create_directories(home_.data() / "Corvane");
  ASSERT_EQ(::chmod((home_.data() / "Corvane").c_str(), 0755), 0);
  for (const Store& store : stores()) EXPECT_TRUE(store.usable()) << store.name;
}

TEST_F(ForeignFoldersTest, FirstFoldersOfTheUsersOwnThatOthersMayWriteInAreNarrowedAndUsed) {
  // As a program of the user's leaves them under a umask of 002, or a user who opened them up.
  const fs::path firsts[] = {home_.data() / "Corvane", home_.data() / "gg.corvane.launcher",
                             home_.config() / "zel-launcher"};
  for (const mode_t mode : {0775, 0777}) {
    SCOPED_TRACE(mode);
    for (const fs::path& first : firsts) {
      fs::remove_all(first);
      fs::create_directory(first);
      ASSERT_EQ(::chmod(first.c_str(), mode), 0);
    }
    for (const Store& store : stores()) EXPECT_TRUE(store.usable()) << store.name;
    for (const fs::path& first : firsts) EXPECT_EQ(testing::mode_of(first) & (S_IWGRP | S_IWOTH), 0u) << first;
  }
}

TEST_F(ForeignFoldersTest, AFirstFolderOfAnotherUserIsRefusedByEveryStore) {
  struct Case {
    const char* what;
    mode_t mode;
  };
  const Case cases[] = {
      {"made by another user", 0755},
      {"made by another user, open to everyone", 0777},
  };
  const fs::path firsts[] = {home_.data() / "Corvane", home_.data() / "gg.corvane.launcher",
                             home_.config() / "zel-launcher"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!testing::can_give_files_away()) continue;
    for (const fs::path& first : firsts) {
      fs::remove_all(first);
      fs::create_directory(first);
      ASSERT_EQ(::chmod(first.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(first.c_str(), testing::kOtherUid, testing::kOtherUid), 0);
    }
    for (const Store& store : stores()) EXPECT_FALSE(store.usable()) << store.name;
    // Nothing of ours went into them.
    for (const fs::path& first : firsts) EXPECT_TRUE(fs::is_empty(first)) << first;
  }
}

}  // namespace
}  // namespace zel

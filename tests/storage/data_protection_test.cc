#include "storage/data_protection.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <array>

#include "storage/storage_test.h"
#include "support/fault_file_system.h"
#include "support/power_loss_file_system.h"
#include "support/test_files.h"

namespace zel::storage {
namespace {

namespace fs = std::filesystem;
using zel::testing::as_bytes;
using zel::testing::mode_of;
using zel::testing::read_file;

class DataProtectionTest : public StorageTest {
 protected:
  DataProtectionTest() {
    for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  std::optional<std::vector<std::uint8_t>> protect(std::string_view plaintext) {
    return dpapi_protect(real_fs, as_bytes(plaintext), entropy);
  }
  std::optional<SecureBuffer> unprotect(std::span<const std::uint8_t> blob) {
    return dpapi_unprotect(real_fs, blob, entropy);
  }

  std::array<std::uint8_t, 32> entropy;
  fs::path keys = dir / "Corvane" / "Launcher" / "keys";
  fs::path key_file = keys / "master.v1.key";
};

TEST_F(DataProtectionTest, RoundTripsUnderAFreshOwnerOnlyMasterKey) {
  auto blob = protect("refresh-token-value");
  ASSERT_TRUE(blob);
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  auto plaintext = unprotect(*blob);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(plaintext->view(), "refresh-token-value");

  // A fresh nonce every time: the same secret never seals to the same blob.
  auto again = protect("refresh-token-value");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(unprotect(*again)->view(), "refresh-token-value");
  EXPECT_EQ(names_in(keys), std::vector<std::string>{"master.v1.key"});
}

TEST_F(DataProtectionTest, AnEmptyPlaintextOpensToNothing) {
  auto blob = protect("");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(unprotect(*blob));
}

TEST_F(DataProtectionTest, OtherEntropyOrAnyChangedByteOpensToNothing) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  for (std::size_t i : {std::size_t{0}, std::size_t{31}}) {
    auto other = entropy;
    other[i] ^= 0x01;
    EXPECT_FALSE(dpapi_unprotect(real_fs, *blob, other)) << "entropy byte " << i;
  }
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto damaged = *blob;
    damaged[i] ^= 0x80;
    EXPECT_FALSE(unprotect(damaged)) << "blob byte " << i;
  }
  EXPECT_FALSE(unprotect(std::span(*blob).first(blob->size() - 1)));
  EXPECT_FALSE(unprotect({}));
}

TEST_F(DataProtectionTest, AMissingOrReplacedKeyOpensNothingAndUnprotectNeverMakesOne) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  fs::remove(key_file);
  EXPECT_FALSE(unprotect(*blob));
  EXPECT_FALSE(fs::exists(key_file));

  // A new key, as on another machine, does not open the old blob.
  ASSERT_TRUE(protect("other"));
  EXPECT_FALSE(unprotect(*blob));
}

TEST_F(DataProtectionTest, AKeyFileThatIsNotTheUsersAloneIsNeverUsed) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  const std::string key = read_file(key_file);
  ::chmod(key_file.c_str(), 0644);
  EXPECT_FALSE(unprotect(*blob));
  EXPECT_FALSE(protect("more"));
  EXPECT_EQ(read_file(key_file), key);

  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to hand a file to another user";
  ::chmod(key_file.c_str(), 0600);
  ASSERT_TRUE(unprotect(*blob));
  ASSERT_EQ(::chown(key_file.c_str(), zel::testing::kOtherUid, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(unprotect(*blob));
  EXPECT_FALSE(protect("more"));
}

// Another process places its master key just before ours would land.
class LosesTheKeyRace : public zel::testing::FaultInjectingFileSystem {
 public:
  explicit LosesTheKeyRace(std::string winner) : winner_(std::move(winner)) {}
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    if (flags & RENAME_NOREPLACE) {
      int fd = ::openat(new_dir_fd, new_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      (void)!::write(fd, winner_.data(), winner_.size());
      ::close(fd);
    }
    return FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
  }

 private:
  std::string winner_;
};

TEST_F(DataProtectionTest, TwoMakersOfTheMasterKeyAgreeOnTheFirstOne) {
  const std::string winner(32, 'w');
  LosesTheKeyRace racing(winner);
  auto blob = dpapi_protect(racing, as_bytes("secret"), entropy);
  ASSERT_TRUE(blob);
  EXPECT_EQ(read_file(key_file), winner);
  EXPECT_EQ(unprotect(*blob)->view(), "secret");
  EXPECT_EQ(names_in(keys), std::vector<std::string>{"master.v1.key"});
}

// The keys folder's sync after the new key took its name fails. The system may have dropped the
// entry and report the next sync clean, so the key is not trusted: nothing is sealed under it,
// and the next seal makes a key that did reach the disk.
TEST_F(DataProtectionTest, AFailedSyncOfTheKeysFolderSealsNothing) {
  zel::testing::FaultInjectingFileSystem counting;
  ASSERT_TRUE(dpapi_protect(counting, as_bytes("secret"), entropy));
  const std::size_t syncs = counting.calls(zel::testing::FsOp::Sync);  // the keys folder's comes last
  fs::remove_all(dir / "Corvane");

  zel::testing::FaultInjectingFileSystem failing;
  failing.fail(zel::testing::FsOp::Sync, EIO, syncs);
  EXPECT_FALSE(dpapi_protect(failing, as_bytes("secret"), entropy));
  EXPECT_EQ(names_in(keys), std::vector<std::string>{});

  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  EXPECT_EQ(unprotect(*blob)->view(), "secret");
}

// A power cut right after a first seal: the master key and its folders were made durable, so
// the blob still opens.
TEST_F(DataProtectionTest, ASealedSecretStillOpensAfterAPowerCut) {
  zel::testing::PowerLossFileSystem power(home.root() / "power-loss");
  auto blob = dpapi_protect(power, as_bytes("secret"), entropy);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(power.lose_unsynced());
  EXPECT_EQ(unprotect(*blob)->view(), "secret");
}

}  // namespace
}  // namespace zel::storage

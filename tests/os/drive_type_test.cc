/*
 * Tests how a block device is judged removable and how that judgement is remembered. The first
 * test builds a small sysfs tree in a temporary folder and passes its root in, so the machine's
 * real disks have no influence. The second replaces the sysfs lookup with a function that logs
 * each question, which shows when the memo answers by itself.
 */
#include "os/drive_type.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <vector>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;
using zel::testing::write_file;

TEST(DriveType, ReadsTheRemovableFlagOfTheDiskOrOfThePartitionsDisk) {
  zel::testing::TempHome home;
  const fs::path sys = home.root() / "sys";
  const fs::path disks = sys / "devices" / "block";
  // A fixed disk with a partition, a removable disk with a partition, as sysfs links them.
  for (const auto& [disk, removable] : {std::pair{"sda", "0"}, std::pair{"sdb", "1"}}) {
    fs::create_directories(disks / disk / (std::string(disk) + "1"));
    write_file(disks / disk / "removable", std::string(removable) + "\n");
    // The partition folder gets no removable file of its own, so the flag has to come from the
    // disk's folder above it.
    write_file(disks / disk / (std::string(disk) + "1") / "partition", "1\n");
  }
  fs::create_directories(sys / "dev" / "block");
  // Links are named major:minor, so makedev(8, 17) leads through 8:17 to sdb1, whose disk sdb
  // holds 1 and is therefore removable.
  fs::create_directory_symlink(disks / "sda", sys / "dev" / "block" / "8:0");
  fs::create_directory_symlink(disks / "sda" / "sda1", sys / "dev" / "block" / "8:1");
  fs::create_directory_symlink(disks / "sdb", sys / "dev" / "block" / "8:16");
  fs::create_directory_symlink(disks / "sdb" / "sdb1", sys / "dev" / "block" / "8:17");

  EXPECT_FALSE(block_device_is_removable(makedev(8, 0), sys));
  EXPECT_FALSE(block_device_is_removable(makedev(8, 1), sys));
  EXPECT_TRUE(block_device_is_removable(makedev(8, 16), sys));
  EXPECT_TRUE(block_device_is_removable(makedev(8, 17), sys));
  EXPECT_FALSE(block_device_is_removable(makedev(8, 32), sys)) << "a device sysfs does not describe";
  EXPECT_FALSE(block_device_is_removable(makedev(0, 42), sys)) << "an anonymous device (tmpfs, overlayfs)";
}

TEST(DriveType, SysfsIsAskedOnceForEachDeviceAndFileSystem) {
  RemovableDeviceMemo memo;
  std::vector<dev_t> asked;
  const auto ask = [&](dev_t device) {
    asked.push_back(device);
    // Only 8:16 counts as removable, so a memo that mixed up the two devices would also return a
    // wrong value.
    return device == makedev(8, 16);
  };
  // The two ids differ only in their second number, so comparing just the first would take them
  // for the same file system.
  const fsid_t first{{1, 2}}, second{{1, 3}};
  const auto name = [&](const fsid_t& id) { return std::memcmp(&id, &first, sizeof id) == 0 ? "first" : "second"; };
  struct Check {
    dev_t device;
    fsid_t file_system;
    bool removable;
    bool asks;
  };
  // The order matters, as each row relies on what the earlier ones left in the memo. The fifth
  // pairs a device and a file system that were both seen before, but not together, so it must ask
  // again. Over the six rows the log grows to four entries.
  for (const Check& check : {
           Check{makedev(8, 1), first, false, true},
           Check{makedev(8, 1), first, false, false},     // kept
           Check{makedev(8, 16), second, true, true},     // another device
           Check{makedev(8, 16), second, true, false},    // kept
           Check{makedev(8, 1), second, false, true},     // another file system on a known device number
           Check{makedev(8, 16), first, true, true},
       }) {
    const std::size_t before = asked.size();
    EXPECT_EQ(memo.removable(check.device, check.file_system, ask), check.removable);
    EXPECT_EQ(asked.size() - before, check.asks ? 1u : 0u)
        << major(check.device) << ":" << minor(check.device) << " on the " << name(check.file_system)
        << " file system";
  }
}

}  // namespace
}  // namespace zel::os

#include "os/drive_type.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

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
    write_file(disks / disk / (std::string(disk) + "1") / "partition", "1\n");
  }
  fs::create_directories(sys / "dev" / "block");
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

}  // namespace
}  // namespace zel::os

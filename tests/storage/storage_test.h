// The fixture of the storage tests: a fresh folder per test, reached by its resolved path (the
// storage layer refuses links below the data folder, and the temporary folder may sit behind one),
// the real file layer and the system clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "os/file_system.h"
#include "support/temp_home.h"

namespace zel::storage {

class StorageTest : public ::testing::Test {
 protected:
  // Names in a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  zel::testing::TempHome home;
  std::filesystem::path dir = std::filesystem::canonical(home.data());
  os::FileSystem& real_fs = os::LinuxFileSystem::instance();
  const Clock& clock = SystemClock::instance();
};

}  // namespace zel::storage

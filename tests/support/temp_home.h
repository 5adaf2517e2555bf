// A fresh folder per test with HOME and the XDG folders pointed into it; the previous
// environment is restored when the TempHome goes away. Not thread-safe: environment
// variables are process-wide, so create it before starting threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  std::filesystem::path cache() const { return root_ / "cache"; }

  // Every regular file under the root, for tests that search what was written.
  std::vector<std::filesystem::path> all_files() const;

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zel::testing

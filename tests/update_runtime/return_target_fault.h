// A fault of the file layer that passes, for tests of the rollback after a failed health check:
// one call fails once, with a chosen errno, as the rollback looks at the build it returns to.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fault_file_system.h"
#include "support/test_files.h"
#include "update/install_job_run.h"

namespace zel::update {

// What of the build a rollback returns to meets the fault.
enum class Spot { Folder, RecordRead, Executable, ExecutableRead };

// One error of the file layer, once, as the rollback after a failed health check looks at the
// build it returns to: the first call at `spot` once the transaction names the rollback.
class FaultOnReturnTarget final : public zel::testing::FaultInjectingFileSystem {
 public:
  // `folder`: the name of that build's folder in "versions"; `inner`: the layer below.
  FaultOnReturnTarget(std::filesystem::path root, std::string folder, Spot spot, int error,
                      os::FileSystem& inner = os::LinuxFileSystem::instance())
      : FaultInjectingFileSystem(inner), root_(std::move(root)), folder_(std::move(folder)), spot_(spot),
        error_(error) {}

  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    auto renamed = FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
    if (renamed && std::string_view(new_name) == "managed-install.v1.json" &&
        zel::testing::read_file(root_ / new_name).find(R"("phase":"rollback_pending")") != std::string::npos)
      rolling_back = true;
    return renamed;
  }

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    const std::string_view entry(name);
    if (armed()) {
      const bool in_folder = inside_folder(dir_fd);
      if ((spot_ == Spot::Folder && entry == folder_) ||
          (spot_ == Spot::Executable && in_folder && entry == "corvane-overlay.exe")) {
        done = true;
        return unexpected(os::Errno{error_});
      }
      auto opened = FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
      if (opened && in_folder &&
          ((spot_ == Spot::RecordRead && entry == "release.json") ||
           (spot_ == Spot::ExecutableRead && entry == "corvane-overlay.exe"))) {
        std::lock_guard lock(mutex_);
        read_fd_ = opened->get();
      }
      return opened;
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }

  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (failing_read(fd)) return unexpected(os::Errno{error_});
    return FaultInjectingFileSystem::read(fd, buffer);
  }
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    if (failing_read(fd)) return unexpected(os::Errno{error_});
    return FaultInjectingFileSystem::pread(fd, buffer, offset);
  }

  std::atomic<bool> rolling_back{false};
  std::atomic<bool> done{false};

 private:
  // Only the install job's own calls: the page's polls meanwhile read other builds.
  bool armed() const { return rolling_back.load() && !done.load() && on_job_thread(); }
  static bool on_job_thread() {
    char name[32] = {};
    // The kernel keeps the first 15 bytes of a thread's name.
    return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 &&
           std::string_view(name) == kInstallJobThreadName.substr(0, 15);
  }
  bool failing_read(int fd) {
    std::lock_guard lock(mutex_);
    if (!armed() || read_fd_ < 0 || fd != read_fd_) return false;
    done = true;
    return true;
  }

  // The build's folder, known by its inode wherever it is opened.
  bool inside_folder(int dir_fd) const {
    struct stat folder {}, held {};
    return ::stat((root_ / "versions" / folder_).c_str(), &folder) == 0 && ::fstat(dir_fd, &held) == 0 &&
           folder.st_ino == held.st_ino && folder.st_dev == held.st_dev;
  }

  std::filesystem::path root_;
  std::string folder_;
  Spot spot_;
  int error_;
  std::mutex mutex_;
  int read_fd_ = -1;
};

}  // namespace zel::update

// The managed root's files as they stood at one moment, put back later: what a kill at that
// moment leaves on disk for the next start. Files are kept by hard links, so they keep their
// inodes and the file identities the records name stay true; every write the launcher makes
// replaces a file by renaming a new one over it, which leaves the kept link as it was. While
// kept, the root's files have a second link, which the launcher's checks refuse: the run that
// took the snapshot cannot go on normally. Taken from any thread; put back only while no runtime
// has the root open.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "support/fault_file_system.h"

namespace zel::update {

class RootSnapshot {
 public:
  RootSnapshot(std::filesystem::path root, std::filesystem::path keep) : root_(std::move(root)), keep_(std::move(keep)) {}

  void take() {
    namespace fs = std::filesystem;
    fs::remove_all(keep_);
    fs::create_directories(keep_);
    entries_.clear();
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      Entry kept{fs::relative(entry.path(), root_), Kind::File, {}, 0};
      if (entry.is_symlink()) {
        kept.kind = Kind::Link;
        kept.target = fs::read_symlink(entry.path());
      } else if (entry.is_directory()) {
        kept.kind = Kind::Folder;
        kept.mode = mode_of(entry.path());
      } else {
        fs::create_hard_link(entry.path(), keep_ / std::to_string(entries_.size()));
      }
      entries_.push_back(std::move(kept));
    }
    taken_ = true;
  }

  // The root becomes what take() saw. Folders that were there keep their inodes (the root's own
  // identity is part of its records); the kept links are moved back, so nothing stays linked twice.
  void restore() {
    namespace fs = std::filesystem;
    if (!taken_) throw std::logic_error("no snapshot was taken");
    std::vector<fs::path> now;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) now.push_back(entry.path());
    // Deepest first, so a folder is empty when its turn comes.
    std::sort(now.begin(), now.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& path : now) {
      const fs::path relative = fs::relative(path, root_);
      const bool kept_folder = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.kind == Kind::Folder && e.path == relative;
      });
      if (!kept_folder || !fs::is_directory(fs::symlink_status(path))) fs::remove_all(path);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      const fs::path path = root_ / e.path;
      switch (e.kind) {
        case Kind::Folder:
          if (!fs::exists(fs::symlink_status(path)) && ::mkdir(path.c_str(), e.mode) != 0)
            throw std::runtime_error("cannot make " + path.string());
          if (::chmod(path.c_str(), e.mode) != 0) throw std::runtime_error("cannot set the mode of " + path.string());
          break;
        case Kind::Link:
          fs::create_symlink(e.target, path);
          break;
        case Kind::File:
          fs::rename(keep_ / std::to_string(i), path);
          break;
      }
    }
    fs::remove_all(keep_);
    taken_ = false;
  }

  bool taken() const { return taken_.load(); }

 private:
  enum class Kind { File, Folder, Link };
  struct Entry {
    std::filesystem::path path;  // relative to the root
    Kind kind;
    std::filesystem::path target;  // a link's
    mode_t mode;                   // a folder's
  };

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read " + path.string());
    return info.st_mode & 07777;
  }

  std::filesystem::path root_;
  std::filesystem::path keep_;
  std::vector<Entry> entries_;
  std::atomic<bool> taken_{false};
};

// Takes the snapshot when a rename onto a chosen name begins, and fails that rename: the moment
// a kill just before it would have left.
class KillBeforeRename final : public zel::testing::FaultInjectingFileSystem {
 public:
  KillBeforeRename(RootSnapshot& snapshot, std::function<bool(std::string_view)> chosen)
      : snapshot_(snapshot), chosen_(std::move(chosen)) {}
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    if (armed.load() && !snapshot_.taken() && chosen_(new_name)) {
      snapshot_.take();
      return unexpected(os::Errno{EIO});
    }
    return FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
  }
  std::atomic<bool> armed{false};

 private:
  RootSnapshot& snapshot_;
  std::function<bool(std::string_view)> chosen_;
};

}  // namespace zel::update

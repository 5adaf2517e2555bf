// The user's way on where a step met a fault that passes or was refused. A fault of the file layer
// (out of descriptors, an I/O error) in the middle of a step is no damage: the step stays
// unfinished and is finished later, never settling the install as if the fault had been the files'
// own state. A control the user presses either does what it says or answers why not, with what the
// page needs to offer the way on: Reinstall of a build whose release cannot be had says so (the
// page offers Remove app), and a disk that refuses writes is named as such.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "os/refusal.h"
#include "records/json_record.h"
#include "recovery/product_recovery.h"
#include "support/fault_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update/install_files.h"
#include "update_runtime/launcher_world.h"
#include "update_runtime/return_target_fault.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using Script = FakeHealthLauncher::Script;

constexpr const char* kReleaseUnavailable = R"({"error":"unavailable","reason":"releaseUnavailable"})";

std::string reinstall(LauncherWorld& world) {
  return answer_of(recovery::managed_product_repair_action(world.runtime(),
                                                           recovery::release_artifact_fetch(world.runtime())));
}

// "Remove app": the build goes and nothing is shown installed.
std::string remove_app(LauncherWorld& world) {
  records::RecoveryAction action;
  action.kind = records::RecoveryActionKind::Uninstall;
  const std::string answer = answer_of(recovery::managed_product_recover_action(world.runtime(), action));
  if (answer == "uninstalled" && world.installed_version()) return "the build is still shown after Remove app";
  return answer;
}

// The flush of the update journal fails once while armed: the fsync of its new file, or that of
// the root folder after the new file took the journal's name.
class JournalFlushFails final : public zel::testing::FaultInjectingFileSystem {
 public:
  enum class Flush { File, Folder };
  JournalFlushFails(fs::path root, Flush flush) : root_(std::move(root)), flush_(flush) {}

  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    auto renamed = FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
    if (renamed && armed.load()) journal_renamed = std::string_view(new_name) == "update-journal.v1.json";
    return renamed;
  }

  os::SysResult<void> fsync(int fd) override {
    if (armed.load() && !done.load()) {
      const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
      const std::string name = target.filename().string();
      const bool journal_file = name.starts_with(".update-journal.v1.json.") && name.ends_with(".tmp");
      if ((flush_ == Flush::File && journal_file) ||
          (flush_ == Flush::Folder && journal_renamed.load() && target == root_)) {
        done = true;
        return unexpected(os::Errno{EIO});
      }
    }
    return FaultInjectingFileSystem::fsync(fd);
  }

  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};

 private:
  fs::path root_;
  Flush flush_;
  std::atomic<bool> journal_renamed{false};
};

// Whether the descriptor's file or folder lies at or below `root`.
bool lies_below(const fs::path& root, int fd) {
  std::error_code error;
  const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  const auto [end, _] = std::mismatch(root.begin(), root.end(), at.begin(), at.end());
  return !error && end == root.end();
}

// A disk that refuses writes in the root while armed: mounted read-only (EROFS for every write,
// an existing file opened for writing included), or folders that take no new or moved entry
// (EACCES, as a folder without write permission answers; existing files stay writable).
class RefusingRoot final : public zel::testing::FaultInjectingFileSystem {
 public:
  enum class Kind { ReadOnlyMount, NoNewEntries };
  RefusingRoot(fs::path root, Kind kind) : root_(std::move(root)), kind_(kind) {}

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (refusing(dir_fd)) {
      const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
      const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
      struct stat st {};
      const bool exists = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (kind_ == Kind::ReadOnlyMount ? writes : (tmpfile || ((flags & O_CREAT) && !exists)))
        return refused(dir_fd, name);
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  os::SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override {
    if (refusing(dir_fd)) return refused(dir_fd, name);
    return FaultInjectingFileSystem::mkdirat(dir_fd, name, mode);
  }
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override {
    if (refusing(old_dir_fd) || refusing(new_dir_fd)) return refused(new_dir_fd, new_name);
    return FaultInjectingFileSystem::renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
  }
  os::SysResult<void> unlinkat(int dir_fd, const char* name, int flags) override {
    if (refusing(dir_fd)) return refused(dir_fd, name);
    return FaultInjectingFileSystem::unlinkat(dir_fd, name, flags);
  }
  os::SysResult<void> fchmod(int fd, mode_t mode) override {
    if (kind_ == Kind::ReadOnlyMount && refusing(fd)) return refused(fd, nullptr);
    return FaultInjectingFileSystem::fchmod(fd, mode);
  }

  std::atomic<bool> armed{false};

 private:
  bool refusing(int fd) const { return armed.load() && lies_below(root_, fd); }
  // Refused as the system refuses, noted for the step as the system's refusals are.
  unexpected<os::Errno> refused(int fd, const char* name) const {
    const int error = kind_ == Kind::ReadOnlyMount ? EROFS : EACCES;
    os::note_failed_call(error, true, fd, name);
    return unexpected(os::Errno{error});
  }

  fs::path root_;
  Kind kind_;
};

// A full disk below the root while armed: every write of bytes and every new folder is refused
// with ENOSPC, as the system refuses them, noted for the step as the system's refusals are; names
// can still be removed, renamed and made empty.
class FullDisk final : public zel::testing::FaultInjectingFileSystem {
 public:
  explicit FullDisk(fs::path root) : root_(std::move(root)) {}
  os::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (!bytes.empty() && below(fd)) return refused(fd, nullptr);
    return FaultInjectingFileSystem::write(fd, bytes);
  }
  os::SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override {
    if (below(dir_fd)) return refused(dir_fd, name);
    return FaultInjectingFileSystem::mkdirat(dir_fd, name, mode);
  }
  std::atomic<bool> armed{false};

 private:
  bool below(int fd) const { return armed.load() && lies_below(root_, fd); }
  static unexpected<os::Errno> refused(int fd, const char* name) {
    os::note_failed_call(ENOSPC, true, fd, name);
    return unexpected(os::Errno{ENOSPC});
  }
  fs::path root_;
};

// While armed, the lock file of the update journal cannot be made: the disk is full.
class JournalLockRefused final : public zel::testing::FaultInjectingFileSystem {
 public:
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (armed.load() && (flags & O_CREAT) != 0 && std::string_view(name).starts_with(".corvane.UpdateJournal.")) {
      os::note_failed_call(ENOSPC, true, dir_fd, name);
      return unexpected(os::Errno{ENOSPC});
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  std::atomic<bool> armed{false};
};

// The process at its limit of open files for a stretch of the work: while armed, the calls that
// take a descriptor (an open, a folder's listing), from the nth on and `span` of them, fail with
// EMFILE as the system fails them. The calls before and after go through.
class OpenFilesLimit final : public zel::testing::FaultInjectingFileSystem {
 public:
  OpenFilesLimit(std::size_t first, std::size_t span) : first_(first), span_(span) {}

  // The locks of the root's steps are taken before the limit is met: each step goes on to read.
  bool locks_pass = false;

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (locks_pass && std::string_view(name).ends_with(".lock"))
      return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
    if (met()) {
      os::note_failed_call(EMFILE, (flags & O_CREAT) != 0, dir_fd, name);
      return os::failed<os::UniqueFd>(EMFILE);
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  os::SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) override {
    if (met()) {
      os::note_failed_call(EMFILE, false, dir_fd);
      return os::failed<std::vector<std::string>>(EMFILE);
    }
    return FaultInjectingFileSystem::list_names(dir_fd, limit);
  }

  // The calls that took, or would have taken, a descriptor so far.
  std::size_t taken() const { return taken_.load(); }

 private:
  bool met() {
    const std::size_t n = ++taken_;
    return n >= first_ && n - first_ < span_;
  }

  std::size_t first_;
  std::size_t span_;
  std::atomic<std::size_t> taken_{0};
};

class WayOn : public ::testing::Test {
 protected:
  WayOn() {
    shelf.add(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_later"), 5, "0.2.17");
    fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
  }

  std::string folder_name(std::uint64_t sequence) const {
    return std::to_string(sequence) + "-" + shelf.at(sequence).manifest.artifact.sha256;
  }
  fs::path folder_of(std::uint64_t sequence) const { return root / "versions" / folder_name(sequence); }

  // An empty home, then 0.2.15 installed by a launcher that ended normally.
  // Empty when the answer refuses for `reason` and names the folder that refused the write: the
  // root, or a folder in it; else the answer.
  std::string refused_in_root(const std::string& answer, std::string_view reason) const {
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_object() && parsed.value("error", "") == "unavailable" && parsed.value("reason", "") == reason &&
        parsed.value("folder", "").starts_with(root.string()))
      return "";
    return answer;
  }

  void install_first() {
    fs::remove_all(updates);
    LauncherWorld world(shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(world.install_offered(3), "");
    ASSERT_TRUE(world.stop());
  }

  void garble_record() const {
    zel::testing::write_file(folder_of(3) / "release.json", "\x89garbage\x01\x02 not a record");
  }

  void flip_executable() const {
    std::fstream file(folder_of(3) / "corvane-overlay.exe", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x7f');
  }

  bool record_holds(const records::ReleaseManifest& release) const {
    return records::parse_release_manifest(zel::testing::read_file(folder_of(3) / "release.json")) == release;
  }

  // The phase the transaction names.
  std::string phase() const {
    const std::string text = zel::testing::read_file(root / "managed-install.v1.json");
    const auto at = text.find(R"("phase":")");
    return at == std::string::npos ? "?" : text.substr(at + 9, text.find('"', at + 9) - at - 9);
  }

  zel::testing::TempHome home;
  fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  fs::path root = updates / "corvane-overlay";
  ReleaseShelf shelf;
};

// The installed build's release record replaced by garbage. Reinstall writes it again from the
// signed release the install recorded, where one can be had: the feed's, or the launcher's own
// copy of the release the feed now serves signed again; the executable too when it is damaged.
// Where none can be had, or its download fails, Reinstall says the release is unavailable, and
// Remove app and Install lead on.
TEST_F(WayOn, ReinstallOfABuildWhoseReleaseRecordIsGarbage) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> offered;  // what the feed serves
    bool signed_again = false;             // the platform signed the installed release anew
    bool while_running = false;            // the record is damaged after the start read it
    bool executable_too = false;
    bool download_fails = false;
    const char* answer;
  } cases[] = {
      {"the feed serves the installed release", 3, false, false, false, false, "repaired"},
      {"the same, the executable damaged too", 3, false, false, true, false, "repaired"},
      {"the feed serves it signed again, the record damaged while running", 3, true, true, false, false,
       "repaired"},
      {"the feed serves nothing", std::nullopt, false, false, false, false, kReleaseUnavailable},
      {"the feed serves a newer release", 5, false, false, false, false, kReleaseUnavailable},
      {"the feed serves it signed again, the record damaged at rest", 3, true, false, false, false,
       kReleaseUnavailable},
      {"the download fails", 3, false, false, false, true, kReleaseUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install_first());
    const records::ReleaseManifest installed = shelf.at(3).manifest;
    if (c.signed_again) shelf.republish(3);
    if (!c.while_running) garble_record();
    if (c.executable_too) flip_executable();

    LauncherWorld world(shelf, c.offered, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
    ASSERT_TRUE(world.runtime().task_pass());  // the start's look at the feed
    if (c.while_running) {
      garble_record();
      ASSERT_TRUE(world.runtime().task_pass());
    }
    if (c.download_fails)
      world.platform().route("GET", "/corvane/r3/corvane-overlay.exe", zel::testing::Reply::text(404, ""));
    EXPECT_EQ(world.installed_version(), "0.2.15");
    EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "");
    EXPECT_EQ(reinstall(world), c.answer);
    if (std::string_view(c.answer) == "repaired") {
      EXPECT_TRUE(record_holds(installed)) << "the release record was not written again as it was";
      EXPECT_EQ(world.verify("0.2.15"), "");
      EXPECT_EQ(world.launch(), "");
    } else {
      EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "") << "the refused Reinstall changed the build";
    }
    EXPECT_EQ(remove_app(world), "uninstalled");
    EXPECT_TRUE(world.stop());
  }
}

// An update whose build fails its health check goes back to the build before it. When the look at
// that build meets a passing fault, the rollback stays pending: the failed build is never kept as
// the installed one, and the next start rolls back, by its job when the release is still offered,
// else as it opens the root.
TEST_F(WayOn, ARollbackThatMeetsOneNeverKeepsTheFailedBuild) {
  const struct {
    const char* name;
    Spot spot;
    int error;
    bool withdrawn;  // the release left the feed before the next start
  } cases[] = {
      {"out of descriptors as its folder opens", Spot::Folder, EMFILE, false},
      {"an I/O error as its release record is read", Spot::RecordRead, EIO, true},
      {"out of file handles as its executable opens", Spot::Executable, ENFILE, true},
      {"an I/O error as its executable is read", Spot::ExecutableRead, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install_first());
    {
      FaultOnReturnTarget layer(root, folder_name(3), c.spot, c.error);
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(layer, Script::OriginalFailed));
      EXPECT_NE(world.install_offered(4), "");
      ASSERT_TRUE(layer.done) << "the fault never came";
      EXPECT_NE(phase(), "qualified") << "the build that failed its health check was kept";
      (void)world.stop();
    }
    const std::optional<std::uint64_t> offered = c.withdrawn ? std::nullopt : std::optional<std::uint64_t>(4);
    LauncherWorld world(shelf, offered, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance(), Script::OriginalFailed));
    EXPECT_EQ(world.finish_confirmed(), "");
    EXPECT_EQ(world.installed_version(), "0.2.15") << "the next start did not roll back";
    EXPECT_EQ(phase(), "rolled_back");
    EXPECT_EQ(world.verify("0.2.15"), "");
    EXPECT_EQ(world.repair(), "");
    EXPECT_TRUE(world.stop());
  }
}


// Remove app rewrites the update journal as it ends: the offer of the feed's release for a new
// install, and, with an update confirmed for the removed build, that update no longer waiting to
// be installed. When a flush of that write fails, Remove app does not say it is done: the
// removal is unfinished, and the next Remove app, or the next start, finishes it.
TEST_F(WayOn, RemoveAppWhoseJournalFlushFailsIsNotDone) {
  using Flush = JournalFlushFails::Flush;
  const struct {
    const char* name;
    Flush flush;
    bool update_confirmed;
  } cases[] = {
      {"the journal's file", Flush::File, false},
      {"the root folder after the journal's rename", Flush::Folder, false},
      {"the journal's file, an update confirmed", Flush::File, true},
      {"the root folder after the journal's rename, an update confirmed", Flush::Folder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install_first());
    {
      JournalFlushFails layer(root, c.flush);
      LauncherWorld world(shelf, c.update_confirmed ? 4 : 3, updates, home.data());
      ASSERT_TRUE(world.start(layer));
      ASSERT_TRUE(world.runtime().task_pass());
      if (c.update_confirmed) {
        ASSERT_TRUE(world.runtime().confirm(4));
      }
      layer.armed = true;
      EXPECT_NE(remove_app(world), "uninstalled") << "Remove app was done with a journal that may not stand";
      ASSERT_TRUE(layer.done) << "the flush never came";
      layer.armed = false;
      if (!c.update_confirmed) {
        EXPECT_EQ(world.uninstall(), "") << "the next Remove app";
      }
      (void)world.stop();
    }
    LauncherWorld world(shelf, c.update_confirmed ? 4 : 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_TRUE(world.runtime().task_pass());
    EXPECT_EQ(world.installed_version(), std::nullopt);
    EXPECT_EQ(phase(), "uninstalled");
    const auto detail = world.runtime().product_detail();
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->can_prepare) << "Install is not offered";
    ASSERT_TRUE(detail->update);
    EXPECT_NE(detail->update->status, UpdateStatusKind::RestartRequired)
        << "the update confirmed for the removed build still waits to be installed";
    EXPECT_TRUE(world.stop());
  }
}

// A disk that refuses writes: the install of an update, Remove app and Reinstall each fail, say
// that the disk refuses writes, and change nothing; once it takes writes again each works.
TEST_F(WayOn, ADiskThatRefusesWritesIsNamed) {
  using Kind = RefusingRoot::Kind;
  const auto read_only = [this](const std::string& answer) { return refused_in_root(answer, "readOnly"); };
  for (const Kind kind : {Kind::ReadOnlyMount, Kind::NoNewEntries}) {
    SCOPED_TRACE(kind == Kind::ReadOnlyMount ? "mounted read-only" : "folders that take no new entry");
    ASSERT_NO_FATAL_FAILURE(install_first());
    RefusingRoot layer(root, kind);
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(layer));
    ASSERT_TRUE(world.runtime().task_pass());
    ASSERT_TRUE(world.runtime().confirm(4));
    layer.armed = true;

    ASSERT_TRUE(world.runtime().task_pass());  // starts the install job
    const auto ended = world.wait_for_job_end();
    ASSERT_TRUE(ended) << "the job did not end";
    EXPECT_EQ(ended->state, ManagedJobState::Failed);
    EXPECT_EQ(ended->reason, OutcomeCause::ReadOnly) << "the job's failure does not name the disk";
    // As the page reads it.
    EXPECT_NE(records::write_json_text(*ended).value_or("").find(R"("reason":"readOnly")"), std::string::npos)
        << records::write_json_text(*ended).value_or("");
    flip_executable();
    EXPECT_EQ(read_only(reinstall(world)), "");
    EXPECT_EQ(read_only(remove_app(world)), "");
    EXPECT_EQ(world.installed_version(), "0.2.15");
    EXPECT_EQ(zel::testing::read_file(folder_of(3) / "corvane-overlay.exe")[100], '\x7f') << "a refused Reinstall wrote";

    layer.armed = false;
    EXPECT_EQ(reinstall(world), "repaired");
    EXPECT_EQ(world.verify("0.2.15"), "");
    EXPECT_EQ(remove_app(world), "uninstalled");
    EXPECT_TRUE(world.stop());
  }
}

// A full disk (no write of bytes, no new folder) after a record the opening must write again was
// lost, or with the build's release record damaged: the launcher starts, and Check files,
// Reinstall and Remove app each answer that the disk is full and name the folder, never a bare
// failure, nor the build's release as the cause. Once space is freed, the page's next reads have
// the root opened again with the build in it, and the user goes on.
TEST_F(WayOn, AFullDiskIsNamed) {
  const struct {
    const char* what;
    std::function<void()> damage;
    bool opened;          // the opening needs no write, and Check files answers as it reads
    const char* checked;  // Check files once space is freed
  } kCases[] = {
      {"the pointer removed", [this] { fs::remove(root / "current.json"); }, false, "verified"},
      {"the accepted sequence removed", [this] { fs::remove(root / "accepted-sequence.v1.json"); }, false,
       "verified"},
      {"the release record damaged", [this] { garble_record(); }, true, "repairRequired"},
  };
  const auto full = [this](const std::string& answer) { return refused_in_root(answer, "noSpace"); };
  records::RecoveryAction check;
  check.kind = records::RecoveryActionKind::Verify;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(install_first());
    c.damage();
    FullDisk layer(home.data());
    layer.armed = true;
    LauncherWorld world(shelf, 3, updates, home.data());
    (void)world.start(layer);  // a root the disk keeps from being mended is held as lost, with the cause
    (void)world.runtime().task_pass();
    const std::string checked = answer_of(recovery::managed_product_recover_action(world.runtime(), check));
    EXPECT_EQ(c.opened ? checked : full(checked), c.opened ? c.checked : "");
    EXPECT_EQ(full(reinstall(world)), "");
    EXPECT_EQ(full(remove_app(world)), "");

    layer.armed = false;
    (void)world.installed_version();  // the page's read, and the task's pass it wakes
    ASSERT_TRUE(world.runtime().task_pass());
    EXPECT_EQ(world.installed_version(), "0.2.15");
    EXPECT_EQ(world.verify("0.2.15", c.checked), "");
    EXPECT_EQ(reinstall(world), std::string(c.checked) == "verified" ? "verified" : "repaired");
    EXPECT_EQ(remove_app(world), "uninstalled");
    (void)world.stop();
  }
}

// The update journal's lock cannot be made for a full disk while the build's release record is
// damaged: Reinstall says that the disk is full, never a bare failure of its checks. With space
// again it repairs the build.
TEST_F(WayOn, AJournalLockTheDiskCannotHoldIsNamed) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  garble_record();
  JournalLockRefused layer;
  LauncherWorld world(shelf, 3, updates, home.data());
  ASSERT_TRUE(world.start(layer));
  (void)world.runtime().task_pass();
  layer.armed = true;
  EXPECT_EQ(refused_in_root(reinstall(world), "noSpace"), "");
  layer.armed = false;
  EXPECT_EQ(reinstall(world), "repaired");
  EXPECT_EQ(remove_app(world), "uninstalled");
  (void)world.stop();
}

// The process at its limit of open files while the launcher starts, the page reads the product
// and Check files runs: what could not be read is not known to be damaged or gone. The page shows
// the build or that it cannot tell, Check files verifies it or names the limit, nothing of the
// root is changed for it, and the next start shows the build whole. The limit is met from each
// call of the work on, for one call, for five, or to the work's end, with the locks of the steps
// taken or not.
struct Stretch {
  const char* name;
  std::size_t span;  // the calls that fail from the first on; SIZE_MAX: to the end
  bool locks_pass;
  std::size_t sample_from;  // the first call the suite's sample begins at, each stretch at another
};

class OpenFilesLimitSweep : public WayOn, public ::testing::WithParamInterface<Stretch> {};

TEST_P(OpenFilesLimitSweep, ChangesNothingItCouldNotRead) {
  const Stretch& stretch = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_first());
  const auto work = [&](OpenFilesLimit& layer) {
    LauncherWorld world(shelf, 3, updates, home.data());
    std::string seen;
    if (world.start(layer)) {
      (void)world.runtime().task_pass();
      const auto detail = world.runtime().product_detail();
      if (detail && (detail->installed_version != "0.2.15" || detail->repair_required))
        seen += "the page was shown " + records::write_json_text(*detail).value_or("?") + "; ";
      records::RecoveryAction check;
      check.kind = records::RecoveryActionKind::Verify;
      const auto checked = recovery::managed_product_recover_action(world.runtime(), check);
      const std::string answer = checked ? checked->status + " " + checked->version.value_or("none")
                                         : recovery::recovery_error_serialize(checked.error());
      if (answer != "verified 0.2.15" &&
          answer != R"({"error":"unavailable","reason":"processLimit","limit":"openFiles"})")
        seen += "Check files answered " + answer + "; ";
    }
    (void)world.stop();
    return seen;
  };
  OpenFilesLimit unlimited(0, 0);
  ASSERT_EQ(work(unlimited), "");
  const std::size_t calls = unlimited.taken();
  ASSERT_GT(calls, 10U);
  // Every eighth call in the suite; every call with ZEL_LIMIT_SWEEP=all.
  const char* whole = std::getenv("ZEL_LIMIT_SWEEP");
  const bool every = whole != nullptr && std::string_view(whole) == "all";
  const std::size_t stride = every ? 1 : 8;
  for (std::size_t first = every ? 1 : stretch.sample_from; first <= calls; first += stride) {
    SCOPED_TRACE("the limit met from call " + std::to_string(first) + " of " + std::to_string(calls));
    OpenFilesLimit layer(first, stretch.span);
    layer.locks_pass = stretch.locks_pass;
    EXPECT_EQ(work(layer), "");
    LauncherWorld world(shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    const bool whole_build = world.installed_version() == "0.2.15" && world.verify("0.2.15").empty();
    (void)world.stop();
    if (!whole_build) {
      ADD_FAILURE() << "the next start does not show the build whole";
      ASSERT_NO_FATAL_FAILURE(install_first());
    }
  }
}

constexpr std::size_t kToTheEnd = SIZE_MAX;
INSTANTIATE_TEST_SUITE_P(Limit, OpenFilesLimitSweep,
                         ::testing::Values(Stretch{"OneCall", 1, false, 1}, Stretch{"FiveCallsLocksTaken", 5, true, 3},
                                           Stretch{"ToTheEndLocksTaken", kToTheEnd, true, 5},
                                           Stretch{"ToTheEnd", kToTheEnd, false, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::update

#include "self_update/install_at_exit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/unique_fd.h"
#include "self_update/update_folders.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_files.h"

extern char** environ;

namespace zel::self_update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct ProbeEnd {
  int exit_code = -1;
  std::string error_output;
};

// The end of a shutdown, run as its own process without a display: the installer replaces it,
// or the failure is reported on standard error.
ProbeEnd run_exit_probe(const fs::path& installer, const char* mode, const fs::path& marker, const fs::path& log) {
  const pid_t child = fork();
  if (child == 0) {
    ::setenv("ZEL_TEST_INSTALLER_MARKER", marker.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) _exit(90);
    ::execl(ZEL_EXIT_PROBE, ZEL_EXIT_PROBE, installer.c_str(), mode, static_cast<char*>(nullptr));
    _exit(91);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ProbeEnd end;
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  end.error_output = read_file(log);
  return end;
}

class InstallAtExitTest : public ::testing::Test {
 protected:
  fs::path marker() const { return home.root() / "installer-ran"; }
  fs::path log() const { return home.root() / "stderr.txt"; }
  fs::path update_folders() const { return home.data() / "Corvane" / "Launcher"; }

  std::size_t staged_folders() const {
    std::size_t count = 0;
    if (!fs::exists(update_folders())) return 0;
    for (const auto& entry : fs::directory_iterator(update_folders()))
      count += entry.path().filename().string().starts_with("launcher-update-");
    return count;
  }

  testing::TempHome home;
};

TEST_F(InstallAtExitTest, ACleanExitRunsTheInstallerFromItsPrivateFolderInPlaceOfTheProcess) {
  const ProbeEnd end = run_exit_probe(ZEL_TEST_INSTALLER, "clean", marker(), log());
  EXPECT_EQ(end.exit_code, 0) << end.error_output;
  ASSERT_TRUE(fs::exists(marker()));
  std::istringstream lines(read_file(marker()));
  std::string name, executable;
  std::getline(lines, name);
  std::getline(lines, executable);
  EXPECT_EQ(name, "zel-launcher-setup.exe");
  const fs::path ran(executable);
  EXPECT_EQ(ran.filename(), "zel-launcher-setup.exe");
  EXPECT_EQ(ran.parent_path().parent_path(), fs::canonical(update_folders()));
  EXPECT_TRUE(ran.parent_path().filename().string().starts_with("launcher-update-"));

  struct stat folder{}, file{};
  ASSERT_EQ(::stat(ran.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(ran.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_uid, ::geteuid());
  EXPECT_EQ(read_file(ran), read_file(ZEL_TEST_INSTALLER));
}

TEST_F(InstallAtExitTest, AnUncleanSideOrAnInstallerThatCannotStartIsReportedAndNothingRuns) {
  const fs::path broken = home.root() / "broken-installer";
  std::ofstream(broken, std::ios::binary) << "\x7f" "ELF but nothing a kernel can load";
  struct Case {
    const char* name;
    fs::path installer;
    const char* mode;
  };
  const Case cases[] = {
      {"unclean side", ZEL_TEST_INSTALLER, "unclean"},
      {"not loadable", broken, "clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeEnd end = run_exit_probe(c.installer, c.mode, marker(), log());
    EXPECT_EQ(end.exit_code, 101);
    EXPECT_NE(end.error_output.find("Code: ZEL-UPDATE-001"), std::string::npos) << end.error_output;
    EXPECT_FALSE(fs::exists(marker()));
    // A failed start leaves no copy of the installer behind.
    EXPECT_EQ(staged_folders(), 0u);
  }
}

// Once its installer has run, an update's folder is no longer needed: the next sweep (a start's,
// or a shutdown's) removes it.
TEST_F(InstallAtExitTest, TheFolderOfAnInstallerThatRanGoesAtTheNextSweep) {
  const ProbeEnd end = run_exit_probe(ZEL_TEST_INSTALLER, "clean", marker(), log());
  ASSERT_EQ(end.exit_code, 0) << end.error_output;
  ASSERT_EQ(staged_folders(), 1u);
  remove_stale_update_folders();
  EXPECT_EQ(staged_folders(), 0u);
  EXPECT_TRUE(fs::is_directory(update_folders()));
}

// What a sweep finds in the launcher's folder, and what it leaves: an installer that still runs
// may still read its own file, and anything the stager would not have made is not the sweep's.
TEST_F(InstallAtExitTest, ASweepRemovesOnlyUpdateFoldersNoLongerInUse) {
  fs::create_directories(update_folders());
  const fs::path installer_name = "zel-launcher-setup.exe";
  const auto folder = [&](std::string_view hex) { return update_folders() / ("launcher-update-" + std::string(hex)); };
  const fs::path ended = folder("00112233445566aa");   // its installer ran and ended
  const fs::path cut_short = folder("00112233445566bb");  // a staging killed before the file was there
  const fs::path partial = folder("00112233445566cc");  // a staging killed while writing
  const fs::path running = folder("00112233445566dd");  // its installer still runs
  for (const fs::path& path : {ended, cut_short, partial, running}) fs::create_directory(path);
  zel::testing::write_file(ended / installer_name, "installer", 0700);
  zel::testing::write_file(partial / installer_name, "inst", 0700);
  fs::copy_file("/bin/sleep", running / installer_name);
  // Not ours to remove: other names, and a folder holding a folder.
  const fs::path kept[] = {folder("00112233445566EE"), folder("00112233445566e"), update_folders() / "launcher-update-notes",
                           folder("00112233445566ff")};
  for (const fs::path& path : kept) fs::create_directory(path);
  fs::create_directory(kept[3] / "inner");
  fs::create_directory_symlink(kept[3], folder("0011223344556600"));

  pid_t sleeper = -1;
  const std::string program = (running / installer_name).string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The child runs the copy once it has executed it.
  ASSERT_TRUE(zel::testing::eventually([&] {
    struct stat image{}, file{};
    return ::stat(("/proc/" + std::to_string(sleeper) + "/exe").c_str(), &image) == 0 &&
           ::stat(program.c_str(), &file) == 0 && image.st_ino == file.st_ino;
  }));

  remove_stale_update_folders();
  for (const fs::path& gone : {ended, cut_short, partial}) EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists(running / installer_name));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(folder("0011223344556600")));

  ::kill(sleeper, SIGKILL);
  ASSERT_EQ(::waitpid(sleeper, nullptr, 0), sleeper);
  remove_stale_update_folders();
  EXPECT_FALSE(fs::exists(running));
}

// A launcher of another session of the user may sweep while this one stages its installer: the
// stager's hold on the launcher's folder keeps the sweep away until the installer runs.
TEST_F(InstallAtExitTest, ASweepLeavesTheLaunchersFolderAloneWhileAnInstallerIsStaged) {
  const fs::path staging = update_folders() / "launcher-update-0123456789abcdef";
  fs::create_directories(staging);
  const os::UniqueFd held(::open(update_folders().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  remove_stale_update_folders();
  EXPECT_TRUE(fs::exists(staging));
}

TEST_F(InstallAtExitTest, NoChosenUpdateLetsShutdownGoOn) {
  EXPECT_EQ(install_chosen_update(std::nullopt, true, true), ExitInstall::NothingChosen);
  EXPECT_EQ(install_chosen_update(std::nullopt, false, false), ExitInstall::NothingChosen);
  EXPECT_EQ(staged_folders(), 0u);
}

}  // namespace
}  // namespace zel::self_update

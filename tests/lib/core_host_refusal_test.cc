// Refusals that carry their cause, through zel-core-host as a user drives it: where the system
// refuses what an action needs (a full disk, a folder mounted read-only, entries that take no
// change, the process's limits of open files and of threads) or the managed root is no longer
// where it was, the answer says so, with the folder or the limit, instead of a bare
// "unavailable" or a cause that was not seen; and once the cause is gone the user goes on. The
// tests that mount run in a mount namespace of their own (private_pids); the immutable entries
// need a file system that keeps the attribute and the right to set it, the limit of threads a
// pids cgroup the test may make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core_host_product.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zel::testing::CoreHostProduct;

class CoreHostRefusal : public CoreHostProduct {
 protected:
  fs::path root() const { return launcher_data() / "updates" / "corvane-overlay"; }

  fs::path build_folder() { return installed_executable().parent_path(); }

  // The refusal object of an answer that failed; null for an answer that did not.
  static json refusal_of(const json& answer) {
    if (answer.value("ok", true) || !answer.contains("error")) return json();
    return answer["error"];
  }

  // Empty when `answer` is a refusal "unavailable" for `reason` naming a folder at or below
  // `within` (the root by default); else the answer.
  std::string refused_in(const json& answer, const std::string& reason, std::optional<fs::path> within = {}) const {
    const json refusal = refusal_of(answer);
    const std::string place = (within ? *within : root()).string();
    if (refusal.is_object() && refusal.value("error", "") == "unavailable" && refusal.value("reason", "") == reason &&
        refusal.value("folder", "").starts_with(place))
      return "";
    return answer.dump();
  }

  // The launcher's next start, signed in again, with the root as the start finds it.
  void next_start(const std::string& errors = "errors") {
    restart(errors);
    ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
              json::parse(R"({"status":"ready"})"));
  }

  // The page's reads until one shows the build installed (each read may have the root opened
  // again).
  bool shows_installed() {
    return zel::testing::eventually([&] { return read_product()["detail"]["installedVersion"] == "0.3.1"; }, 60s);
  }

  // The user goes on from an installed build: it checks whole, goes, and comes back.
  void user_goes_on() {
    EXPECT_TRUE(shows_installed()) << read_product().dump();
    EXPECT_EQ(recover("verify")["value"]["status"], "verified");
    EXPECT_EQ(recover("uninstall")["value"]["status"], "uninstalled");
    EXPECT_FALSE(fs::exists(build_folder_seen_)) << "Remove app left the build's folder";
    ASSERT_NO_FATAL_FAILURE(install_again());
  }

  // Install, once more after a removal: the feed's offer is taken and installed.
  void install_again() {
    ASSERT_EQ(value("updater_check", "{}"), nullptr);
    ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
    ASSERT_TRUE(zel::testing::eventually([&] { return read_product()["detail"]["installedVersion"] == "0.3.1"; },
                                         120s))
        << read_product().dump();
    ASSERT_TRUE(zel::testing::eventually([&] { return value("updater_status", "{}")["status"] == "current"; }, 30s));
  }

  // Flips a byte of the installed executable: Check files then finds it in need of repair.
  void damage_executable() {
    const fs::path executable = installed_executable();
    std::string bytes = zel::testing::read_file(executable);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x5A);
    zel::testing::write_file(executable, bytes, 0700);
  }

  fs::path build_folder_seen_;
};

// A mount namespace of the test's own, where it may mount: every test process runs in one under
// private_pids.
bool own_mount_namespace() { return std::getenv("ZEL_PRIVATE_PIDS") != nullptr; }

// A small disk of its own for the launcher's folder of updates (its session and settings stay on
// the home's): the install fits, and a file the test writes then fills it.
class CoreHostFullDisk : public CoreHostRefusal {
 protected:
  void SetUp() override {
    if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of the test's own";
    fs::create_directories(launcher_data());
    if (::mount("tmpfs", launcher_data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "no small disk can be mounted here (errno " << errno << ")";
    mounted_ = true;
    CoreHostRefusal::SetUp();
  }
  void TearDown() override {
    host_.reset();
    if (mounted_) ::umount2(launcher_data().c_str(), MNT_DETACH);
  }

  // Writes to the disk until it refuses: nothing more fits.
  void fill_disk() {
    std::ofstream filler(launcher_data() / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    std::ofstream small(launcher_data() / "filler-small", std::ios::binary);
    while (small.put('x')) small.flush();
  }
  void free_disk() {
    fs::remove(launcher_data() / "filler");
    fs::remove(launcher_data() / "filler-small");
  }

  bool mounted_ = false;
};

// The disk filled after a record the opening must write again was lost, or with the build's
// release record damaged: the start keeps going, and Check files, Reinstall and Remove app each
// say that the disk is full and name the folder; Reinstall never blames the build's release, which
// the feed still serves. Once space is freed, the page's reads show the build again, and the user
// goes on.
TEST_F(CoreHostFullDisk, AFullDiskIsNamedByEveryAction) {
  const struct {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& build)> damage;
    const char* check;  // what Check files answers on the full disk: a status, or "noSpace"
  } kCases[] = {
      {"the pointer removed", [](const fs::path& root, const fs::path&) { fs::remove(root / "current.json"); },
       "noSpace"},
      {"the accepted sequence removed",
       [](const fs::path& root, const fs::path&) { fs::remove(root / "accepted-sequence.v1.json"); }, "noSpace"},
      {"the release record damaged",
       [](const fs::path&, const fs::path& build) {
         zel::testing::write_file(build / "release.json", "\x89garbage", 0600);
       },
       "repairRequired"},
  };
  ASSERT_NO_FATAL_FAILURE(install());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path build = build_folder();
    host_.reset();
    c.damage(root(), build);
    fill_disk();
    ASSERT_NO_FATAL_FAILURE(next_start());
    (void)read_product();
    const json checked = recover("verify");
    if (std::string(c.check) == "noSpace") {
      EXPECT_EQ(refused_in(checked, "noSpace"), "");
    } else {
      EXPECT_EQ(checked["value"]["status"], c.check) << checked.dump();
    }
    EXPECT_EQ(refused_in(recover("repair"), "noSpace"), "");
    EXPECT_EQ(refused_in(recover("uninstall"), "noSpace"), "");

    free_disk();
    EXPECT_TRUE(shows_installed()) << read_product().dump();
    const json repaired = recover("repair");
    EXPECT_EQ(repaired.value("ok", false), true) << repaired.dump();
    EXPECT_EQ(recover("verify")["value"]["status"], "verified");
  }
}

// The managed root on a disk mounted read-only, its build in need of repair: the build is shown
// and checked as it is, and Reinstall and Remove app say that the root refuses writes, naming it,
// never that the release cannot be had. Mounted for writing again, the next start repairs and
// removes it.
TEST_F(CoreHostRefusal, ARootMountedReadOnlyIsNamed) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace of the test's own";
  ASSERT_NO_FATAL_FAILURE(install());
  build_folder_seen_ = build_folder();
  host_.reset();
  damage_executable();
  if (::mount(root().c_str(), root().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, root().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "the root cannot be mounted read-only here (errno " << errno << ")";
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_TRUE(shows_installed()) << read_product().dump();
  EXPECT_EQ(recover("verify")["value"]["status"], "repairRequired");
  EXPECT_EQ(refused_in(recover("repair"), "readOnly"), "");
  EXPECT_EQ(refused_in(recover("uninstall"), "readOnly"), "");
  EXPECT_TRUE(fs::exists(build_folder_seen_));

  host_.reset();
  ASSERT_EQ(::umount2(root().c_str(), MNT_DETACH), 0);
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_TRUE(shows_installed()) << read_product().dump();
  EXPECT_EQ(recover("repair")["value"]["status"], "repaired");
  ASSERT_NO_FATAL_FAILURE(user_goes_on());
}

// Entries of the root that the system lets nobody change or remove (the immutable attribute):
// Remove app says that a folder of the root refuses the change and names it, never that it
// removed the app, nor a bare failure, and the entry stays. Once the attribute is cleared, Remove
// app removes all of the build (finishing a removal that was cut short) and Install puts it back.
// The update journal made immutable after a removal: Install says so too.
TEST_F(CoreHostRefusal, ImmutableEntriesAreNamed) {
  const struct {
    const char* what;
    fs::path in_root;   // the entry made immutable: in the root,
    fs::path in_build;  // or in the build's folder ("." for the folder itself)
  } kCases[] = {
      {"the executable", {}, "corvane-overlay.exe"},
      {"the release record", {}, "release.json"},
      {"the build's folder", {}, "."},
      {"the pointer", "current.json", {}},
      {"the transaction", "managed-install.v1.json", {}},
  };
  const auto set_immutable = [](const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  };
  ASSERT_NO_FATAL_FAILURE(install());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path build = build_folder();
    const fs::path entry = c.in_root.empty() ? (build / c.in_build).lexically_normal() : root() / c.in_root;
    if (!set_immutable(entry, true)) GTEST_SKIP() << "the immutable attribute cannot be set here (errno " << errno << ")";
    EXPECT_EQ(refused_in(recover("uninstall"), "readOnly"), "");
    EXPECT_TRUE(set_immutable(entry, false));
    EXPECT_TRUE(fs::exists(entry)) << "a refused removal took the entry";
    EXPECT_EQ(recover("uninstall")["value"]["status"], "uninstalled");
    EXPECT_FALSE(fs::exists(build)) << "Remove app left the build's folder";
    ASSERT_NO_FATAL_FAILURE(install_again());
  }
  // The update journal, which a removal keeps: after one, Install says that the root refuses the
  // change it must record, instead of never completing.
  ASSERT_EQ(recover("uninstall")["value"]["status"], "uninstalled");
  const fs::path journal = root() / "update-journal.v1.json";
  ASSERT_TRUE(set_immutable(journal, true));
  ASSERT_EQ(value("updater_check", "{}"), nullptr);
  EXPECT_EQ(refused_in(call("updater_confirm", R"({"expectedReleaseSequence":3})"), "readOnly"), "");
  EXPECT_TRUE(set_immutable(journal, false));
  ASSERT_NO_FATAL_FAILURE(install_again());
}

// The root renamed away while the launcher runs: the next action on the root it had says that the
// root is no longer available, and touches nothing of the renamed folder; the actions after it
// work on the root made in its place, where nothing is installed, and the user installs again.
TEST_F(CoreHostRefusal, ARootRenamedAwayWhileRunningIsNamed) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path away = launcher_data() / "moved-away";
  fs::rename(root(), away);
  const json removal = recover("uninstall");
  EXPECT_EQ(refusal_of(removal), json::parse(R"({"error":"unavailable","reason":"rootUnavailable"})"))
      << removal.dump();
  EXPECT_TRUE(zel::testing::eventually([&] { return read_product()["detail"]["installedVersion"].is_null(); }, 60s));
  ASSERT_NO_FATAL_FAILURE(install_again());
  EXPECT_EQ(recover("verify")["value"]["status"], "verified");
  EXPECT_TRUE(fs::exists(away / "current.json")) << "the renamed root was changed";
}

// The build's release cannot be fetched (the feed does not answer, or its artifact is gone from
// the platform) while its release record is damaged: Reinstall says that the release is
// unavailable. Served again, it is repaired, though the start's own check never read the feed and
// so the launcher had no release at hand before the repair.
TEST_F(CoreHostRefusal, ARepairSaysTheReleaseIsUnavailableOnlyWhenItCannotBeFetched) {
  ASSERT_NO_FATAL_FAILURE(install());
  build_folder_seen_ = build_folder();
  host_.reset();
  zel::testing::write_file(build_folder_seen_ / "release.json", "\x89garbage", 0600);
  platform_.route("GET", served_.feed_path, zel::testing::Reply::text(503, "busy"));
  platform_.route("GET", served_.artifact_path, zel::testing::Reply::text(404, "gone"));
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_TRUE(shows_installed()) << read_product().dump();
  EXPECT_EQ(recover("verify")["value"]["status"], "repairRequired");
  const json unavailable = json::parse(R"({"error":"unavailable","reason":"releaseUnavailable"})");
  EXPECT_EQ(refusal_of(recover("repair")), unavailable) << "neither the feed nor the artifact";
  platform_.route("GET", served_.feed_path, zel::testing::Reply::json(200, served_.feed));
  EXPECT_EQ(refusal_of(recover("repair")), unavailable) << "the feed, but not the artifact";
  zel::testing::Reply artifact = zel::testing::Reply::sized(0);
  artifact.generated_size.reset();
  artifact.body = zel::testing::read_file(ZEL_FAKE_OVERLAY);
  platform_.route("GET", served_.artifact_path, std::move(artifact));
  const json repaired = recover("repair");
  EXPECT_EQ(repaired.value("value", json::object()).value("status", json()), "repaired")
      << repaired.dump() << "\n" << hosts_errors();
  ASSERT_NO_FATAL_FAILURE(user_goes_on());
}

// The launcher's process may open only a few files (RLIMIT_NOFILE from 30 to 66): whatever it cannot
// do for that, it says so, with the limit, and one line on standard error names it; it never shows
// the installed build as gone. The next start without the limit shows the build as it is.
TEST_F(CoreHostRefusal, AnOpenFilesLimitIsNamed) {
  ASSERT_NO_FATAL_FAILURE(install());
  for (int limit = 30; limit <= 66; limit += 2) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    host_.reset();
    const fs::path wrapper = home_.root() / "limited-host";
    zel::testing::write_file(wrapper,
                             "#!/bin/sh\nulimit -n " + std::to_string(limit) + "\nexec " ZEL_CORE_HOST " \"$@\"\n",
                             0700);
    const fs::path errors = home_.root() / ("limited-errors-" + std::to_string(limit));
    host_ = std::make_unique<zel::testing::HostProcess>(wrapper.string(), home_.root() / "config.json", errors);
    const json login = call("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})");
    const json product = call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})");
    const json checked = recover("verify");
    const std::string said = login.dump() + product.dump() + checked.dump();
    // The read shows the build, or that it cannot tell; never that nothing is installed, nor that
    // it needs repair.
    const json detail = product.value("value", json::object()).value("detail", json::object());
    EXPECT_TRUE(!product.value("ok", false) || detail.value("available", false) == false ||
                (detail.value("installedVersion", json()) == "0.3.1" && !detail.contains("repairRequired")))
        << said;
    if (checked.value("ok", false)) {
      // It could do the check within the limit: the truth about the build.
      EXPECT_EQ(checked["value"]["status"], "verified") << said;
    } else {
      EXPECT_EQ(refusal_of(checked), json::parse(R"({"error":"unavailable","reason":"processLimit","limit":"openFiles"})"))
          << said;
      host_.reset();
      EXPECT_NE(zel::testing::read_file(errors).find("processLimit"), std::string::npos)
          << "standard error: " << zel::testing::read_file(errors) << "\n" << said;
    }
    host_.reset();
    ASSERT_NO_FATAL_FAILURE(next_start());
    EXPECT_TRUE(shows_installed());
    EXPECT_EQ(recover("verify")["value"]["status"], "verified");
  }
}

// A pids cgroup of the test's own in the v1 hierarchy, which a running process is moved into, and
// whose cap the test sets as it goes; none where no such cgroup can be made here.
class PidsCap {
 public:
  static std::optional<PidsCap> make() {
    const fs::path parent = "/sys/fs/cgroup/pids";
    const fs::path folder = parent / ("zel-test-refusal." + std::to_string(std::random_device{}()));
    std::error_code error;
    if (!fs::create_directory(folder, error)) return std::nullopt;
    PidsCap cap;
    cap.folder_ = folder;
    return cap;
  }
  PidsCap(PidsCap&& other) noexcept : folder_(std::exchange(other.folder_, fs::path())) {}
  PidsCap& operator=(PidsCap&&) = delete;
  ~PidsCap() {
    std::error_code error;
    if (!folder_.empty()) fs::remove(folder_, error);  // once what ran in it has ended
  }
  bool enter(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }
  bool cap(const std::string& most) const { return write("pids.max", most); }
  std::string current() const {
    std::ifstream file(folder_ / "pids.current");
    std::string count;
    file >> count;
    return count;
  }

 private:
  PidsCap() = default;
  bool write(const char* name, const std::string& text) const {
    std::ofstream file(folder_ / name);
    file << text;
    file.flush();
    return static_cast<bool>(file);
  }
  fs::path folder_;
};

// Whether a thread of the process has the name.
bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

// The launcher at its limit of threads: an action that needs a thread it cannot make says so,
// with the limit, instead of a bare failure. Once the limit is lifted the action is done.
TEST_F(CoreHostRefusal, AThreadsLimitIsNamed) {
  ASSERT_NO_FATAL_FAILURE(install());
  auto cap = PidsCap::make();
  if (!cap) GTEST_SKIP() << "no pids cgroup can be made here";
  ASSERT_TRUE(cap->enter(host_->pid()));
  // The blocking pool's idle threads end after a while; the next action then needs a new one.
  ASSERT_TRUE(zel::testing::eventually([&] { return !has_thread_named(host_->pid(), "zel-blocking"); }, 120s));
  ASSERT_TRUE(cap->cap(cap->current()));
  const json checked = recover("verify");
  ASSERT_TRUE(cap->cap("max"));
  EXPECT_EQ(refusal_of(checked), json::parse(R"({"error":"unavailable","reason":"processLimit","limit":"threads"})"))
      << checked.dump();
  EXPECT_EQ(recover("verify")["value"]["status"], "verified");
  host_.reset();
}

}  // namespace

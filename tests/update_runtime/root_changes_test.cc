// The managed root changed under the running launcher, of another type where a build lives, held
// by another launcher, on a disk that refuses writes, or holding entries the launcher never
// makes: each time the user can go on, and is told why where a step cannot go through. The user
// is another than root when the tests start as root (damage_world.h).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "records/transaction_records.h"
#include "support/crash_harness.h"
#include "update_runtime/damage_world.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;

recovery::RecoveryAnswer recover(LauncherWorld& world, records::RecoveryActionKind kind) {
  records::RecoveryAction action;
  action.kind = kind;
  return recovery::managed_product_recover_action(world.runtime(), action);
}

class RootChanges : public RootDamageTest {
 protected:
  // Remove app's answer as the page receives it: "uninstalled", or the refusal's JSON.
  static nlohmann::json removal_answer(LauncherWorld& world) {
    const auto answer = recover(world, records::RecoveryActionKind::Uninstall);
    if (answer) return answer->status;
    return nlohmann::json::parse(recovery::recovery_error_serialize(answer.error()));
  }

  // After the root changed under it, the running launcher's next commands: the first check
  // answers from the root as it now is, nothing is installed any more, and Install, Check files
  // and Remove app work, all in the same session; the user installs the update once more.
  void user_goes_on_in_the_session(LauncherWorld& world) {
    const auto first = recover(world, records::RecoveryActionKind::Verify);
    EXPECT_NE(answer_of(first), R"("invalidConfiguration")") << "Check files did not find the root again";
    EXPECT_EQ(world.installed_version(), std::nullopt);
    EXPECT_EQ(world.install_offered(4), "");
    EXPECT_EQ(world.verify("0.2.16"), "");
    EXPECT_EQ(world.launch(), "");
    EXPECT_EQ(remove_app(world), "");
    EXPECT_EQ(world.install_offered(4), "");
  }
};

// What the user or a cleaner does to the root while the launcher runs, after 0.2.15 was
// installed: the launcher finds its root changed at the next command and opens it again as a
// start would.
TEST_F(RootChanges, TheRootChangedWhileTheLauncherRunsIsOpenedAgainInTheSession) {
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"versions removed", [this] { fs::remove_all(root / "versions"); }},
      {"the whole root removed", [this] { fs::remove_all(root); }},
      {"versions replaced by a link to a copy elsewhere",
       [this] {
         fs::create_directories(outside_root());
         fs::rename(root / "versions", outside_root() / "versions");
         fs::create_directory_symlink(outside_root() / "versions", root / "versions");
       }},
      {"the installed build's folder removed", [this] { fs::remove_all(build_folder(3)); }},
  };
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.what);
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_EQ(world.installed_version(), "0.2.15");
    change.change();
    ASSERT_NO_FATAL_FAILURE(user_goes_on_in_the_session(world));
    if (fs::exists(outside_root() / "versions")) {
      EXPECT_TRUE(fs::exists(outside_root() / "versions" / build_folder(3).filename() / "corvane-overlay.exe"))
          << "what the link led to was changed";
    }
    EXPECT_TRUE(world.stop());
    next_start_is_ordinary();
  }
}

// The page reads the product while nothing else happens: those reads alone have the task open a
// root changed under the launcher again, and a later read shows what it now holds.
TEST_F(RootChanges, TheProductReadsAloneHaveAChangedRootOpenedAgain) {
  reset_home();
  ASSERT_NO_FATAL_FAILURE(install_first_build());
  LauncherWorld world(shelf, 4, updates, home.data());
  ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
  ASSERT_TRUE(world.runtime().task_pass());
  ASSERT_EQ(world.installed_version(), "0.2.15");
  const auto opened = world.runtime().context();
  fs::remove_all(build_folder(3));
  // The page's poll, and the task's passes that its reads wake.
  bool again = false;
  for (int poll = 0; poll < 4 && !again; ++poll) {
    (void)world.runtime().product_detail();
    ASSERT_TRUE(world.runtime().task_pass());
    again = world.runtime().context() != opened;
  }
  EXPECT_TRUE(again) << "the root was not opened again";
  EXPECT_EQ(world.installed_version(), std::nullopt);
  EXPECT_TRUE(world.stop());
}

// The acceptance record changed in a way that still reads, as a failing disk flips a bit: one
// digit of the installed build's manifest digest, or of the build an update began from while the
// update waits for a restart after its health check failed. Either refused checks, launches or
// removal; done while the launcher runs the next command finds the root changed, done while it is
// stopped the next start takes the record from the transaction again. The user goes on.
TEST_F(RootChanges, AnAcceptanceRecordThatStillReadsButNoLongerAgreesIsMended) {
  const struct {
    const char* what;
    FakeHealthLauncher::Script update;  // how the update to 0.2.16 goes
    const char* field;                  // the digest whose last digit changes
  } kChanges[] = {
      {"the installed build's manifest digest", FakeHealthLauncher::Script::Passed, "highestAcceptedManifestSha256"},
      {"the digest of the build the waiting update began from", FakeHealthLauncher::Script::CheckFailed, "sha256"},
  };
  const fs::path path = root / "accepted-sequence.v1.json";
  const auto change_digit = [&](const char* field) {
    std::string text = zel::testing::read_file(path);
    const std::size_t at = text.find('"' + std::string(field) + "\":\"");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t last = text.find('"', at + std::strlen(field) + 4) - 1;
    text[last] = text[last] == '0' ? '1' : '0';
    zel::testing::write_file(path, text, 0600);
    ASSERT_TRUE(records::deserialize_accepted_sequence(zel::testing::read_file(path))) << "the record no longer reads";
  };
  for (const auto& change : kChanges) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(change.what) + (running ? ", while running" : ", while stopped"));
      reset_home();
      ASSERT_NO_FATAL_FAILURE(install_first_build());
      auto world = std::make_unique<LauncherWorld>(shelf, 4, updates, home.data());
      ASSERT_TRUE(world->start(os::LinuxFileSystem::instance(), change.update));
      (void)world->install_offered(4);  // installed, or waiting for a restart
      if (!running) {
        (void)world->stop();
        world = std::make_unique<LauncherWorld>(shelf, 4, updates, home.data());
        ASSERT_NO_FATAL_FAILURE(change_digit(change.field));
        ASSERT_TRUE(world->start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
      } else {
        world->health().set_script(FakeHealthLauncher::Script::Passed);
        ASSERT_NO_FATAL_FAILURE(change_digit(change.field));
      }
      ASSERT_NO_FATAL_FAILURE(way_on(*world));
      EXPECT_TRUE(world->stop());
      next_start_is_ordinary();
    }
  }
}

// The build an update began from loses its folder while the update stages: the job cannot go on,
// and in the same session the user installs the update all the same; the next start is an
// ordinary one.
TEST_F(RootChanges, TheInstalledBuildsFolderRemovedWhileAnUpdateStages) {
  for (const JobStep& step : kJobSteps) {
    if (step.at == &onto_pointer) continue;  // the build is no longer the one installed
    SCOPED_TRACE(step.name);
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    DamageBeforeRename layer(step.at, [&] { fs::remove_all(build_folder(3)); });
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(layer));
    layer.armed = true;
    (void)world.install_offered(4);  // whatever became of the job
    ASSERT_TRUE(layer.done) << "the job never came to the step";
    layer.armed = false;
    if (world.installed_version() != "0.2.16") {
      const auto first = recover(world, records::RecoveryActionKind::Verify);
      EXPECT_NE(answer_of(first), R"("invalidConfiguration")");
      EXPECT_EQ(world.install_offered(4), "");
    }
    EXPECT_EQ(world.verify("0.2.16"), "");
    EXPECT_EQ(remove_app(world), "");
    EXPECT_EQ(world.install_offered(4), "");
    (void)world.stop();
    next_start_is_ordinary();
  }
}

// A root that cannot be opened again (now a link, or another user's) is never followed or taken
// over: every action says the root is unavailable, and what the link leads to stays as it was.
TEST_F(RootChanges, ARootThatCannotBeOpenedAgainSaysSo) {
  if (!user || !user->as_root([] { return true; })) GTEST_SKIP() << "handing the root to another user needs root";
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"the root replaced by a link to it",
       [this] {
         fs::create_directories(outside_root());
         fs::rename(root, outside_root() / "root");
         fs::create_directory_symlink(outside_root() / "root", root);
       }},
      {"the root handed to another user",
       [this] { ASSERT_TRUE(user->as_root([&] { return ::chown(root.c_str(), 0, 0) == 0; })); }},
  };
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.what);
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    const std::string fence = zel::testing::read_file(root / "managed-root.v1.json");
    LauncherWorld world(shelf, 4, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    ASSERT_NO_FATAL_FAILURE(change.change());
    for (auto kind : {records::RecoveryActionKind::Verify, records::RecoveryActionKind::Uninstall}) {
      EXPECT_EQ(answer_of(recover(world, kind)), R"({"error":"unavailable","reason":"rootUnavailable"})");
    }
    (void)world.stop();
    ASSERT_TRUE(user->as_root([&] { return ::lchown(root.c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid) == 0; }));
    EXPECT_EQ(zel::testing::read_file(fs::canonical(root) / "managed-root.v1.json"), fence);
    EXPECT_TRUE(fs::exists(fs::canonical(root) / "versions" / build_folder(3).filename() / "corvane-overlay.exe"));
  }
}

// Entries the launcher never makes in "versions" or in a build's folder there: Remove app still
// refuses to remove over them, and names each one, relative to the root; nothing of them is
// removed. Once the user moved them out, Remove app goes through.
TEST_F(RootChanges, StrangersInVersionsAreNamedAndStay) {
  reset_home();
  ASSERT_NO_FATAL_FAILURE(install_first_build());
  const fs::path versions = root / "versions";
  const std::string build = build_folder(3).filename();
  fs::create_directory(versions / "junk");
  zel::testing::write_file(versions / "notes.txt", "mine");
  ASSERT_EQ(::mkfifo((versions / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(home.root(), versions / "home-link");
  zel::testing::write_file(build_folder(3) / "readme", "mine");
  const std::vector<std::string> strangers = {"versions/" + build + "/readme", "versions/home-link", "versions/junk",
                                              "versions/notes.txt", "versions/pipe"};

  LauncherWorld world(shelf, 3, updates, home.data());
  ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
  const auto answer = removal_answer(world);
  ASSERT_TRUE(answer.is_object()) << "the refusal names no entry: " << answer.dump();
  EXPECT_EQ(answer["error"], "invalidConfiguration");
  EXPECT_EQ(answer["reason"], "strangers");
  EXPECT_EQ(answer["entries"], nlohmann::json(strangers));
  for (const std::string& stranger : strangers) EXPECT_TRUE(fs::exists(fs::symlink_status(root / stranger))) << stranger;
  EXPECT_EQ(world.installed_version(), "0.2.15");
  EXPECT_EQ(world.verify("0.2.15"), "");

  const fs::path moved = outside_root();
  fs::create_directories(moved);
  for (const std::string& stranger : strangers)
    fs::rename(root / stranger, moved / fs::path(stranger).filename());
  EXPECT_EQ(remove_app(world), "");
  EXPECT_EQ(zel::testing::read_file(moved / "readme"), "mine");
  EXPECT_TRUE(world.stop());
}

// Strangers of any name and any number: names that are not UTF-8 or hold a line break are named
// escaped, as the page shows them; thousands of them are named by the first twenty in byte order
// and a count of the rest. Nothing of them is removed, and the build stays as it was.
TEST_F(RootChanges, StrangersOfAnyNameAndNumberAreNamed) {
  const std::string build = build_folder(3).filename();
  const struct {
    const char* what;
    std::function<void(const fs::path& versions)> plant;
    std::vector<std::string> named;
    std::size_t more;
  } kCases[] = {
      {"names that are not text",
       [&](const fs::path& versions) {
         zel::testing::write_file(versions / "two\nlines", "mine");
         zel::testing::write_file(versions / "caf\xE9", "mine");
         zel::testing::write_file(versions / build / "bad\xFF\x01", "mine");
       },
       {"versions/" + build + "/bad\\xff\\x01", "versions/caf\\xe9", "versions/two\\x0alines"}, 0},
      {"three thousand of them",
       [](const fs::path& versions) {
         for (int i = 0; i < 3000; ++i) zel::testing::write_file(versions / ("n" + std::to_string(10000 + i)), "");
       },
       {}, 2980},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    c.plant(root / "versions");
    std::vector<std::string> named = c.named;
    if (named.empty())
      for (int i = 0; i < 20; ++i) named.push_back("versions/n" + std::to_string(10000 + i));

    LauncherWorld world(shelf, 3, updates, home.data());
    ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
    const auto answer = removal_answer(world);
    ASSERT_TRUE(answer.is_object()) << "the refusal names no entry: " << answer.dump();
    EXPECT_EQ(answer["reason"], "strangers");
    EXPECT_EQ(answer["entries"], nlohmann::json(named));
    EXPECT_EQ(answer.value("more", std::size_t{0}), c.more);
    EXPECT_EQ(world.installed_version(), "0.2.15");
    EXPECT_EQ(world.verify("0.2.15"), "");
    EXPECT_TRUE(world.stop());
  }
}

// A second launcher meets the lock file of a root a running launcher holds, with a stray byte in
// it: the file is in use whatever it holds. The second start is startupUnavailable and changes
// nothing (the lock file stays, what an opening would prune stays), whether the first launcher
// is at rest or its update is moving a build into place; the first launcher goes on as before:
// its Check files answers while the second one still runs, its update goes through.
TEST_F(RootChanges, ALockFileAnotherLauncherHoldsIsInUseWhateverItHolds) {
  const fs::path lock = root / "managed-root.v1.lock";
  // The second launcher's start, and what it left of the root; empty when it took nothing over.
  // `while_second_runs` is called before the second launcher goes.
  const auto second_start = [&](const std::function<void()>& while_second_runs) -> std::string {
    std::ofstream(lock, std::ios::binary | std::ios::app) << '\x01';
    struct stat before {};
    if (::lstat(lock.c_str(), &before) != 0) return "no lock file";
    const fs::path leftover = root / "staging" / "1-2";
    fs::create_directory(leftover);
    ::chmod(leftover.c_str(), 0700);
    std::string problem;
    LauncherWorld second(shelf, 4, updates, home.data());
    if (second.start(os::LinuxFileSystem::instance())) problem += "a second launcher took the root over; ";
    struct stat after {};
    if (::lstat(lock.c_str(), &after) != 0 || after.st_ino != before.st_ino)
      problem += "the lock file in use was replaced; ";
    if (!fs::exists(leftover)) problem += "the second opening pruned the root; ";
    fs::remove(leftover);
    while_second_runs();
    return problem;
  };
  const struct {
    const char* when;
    bool (*step)(std::string_view);  // the first launcher's update at this step; none: at rest
  } kWhen[] = {
      {"the first launcher at rest", nullptr},
      {"the first launcher's update moving its build into versions", onto_version_folder},
  };
  for (const auto& when : kWhen) {
    SCOPED_TRACE(when.when);
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    std::string problem = "the second launcher never started";
    // The stray byte alone fails the first launcher's job (its own lock file changed under it):
    // taken off again before the job goes on, so that the job tells what the second start did.
    DamageBeforeRename layer(when.step ? when.step : onto_pointer, [&] {
      problem = second_start([] {});
      fs::resize_file(lock, 0);
    });
    LauncherWorld first(shelf, 4, updates, home.data());
    ASSERT_TRUE(first.start(layer));
    if (when.step) {
      layer.armed = true;
      EXPECT_EQ(first.install_offered(4), "") << "the first launcher's update did not go through";
      EXPECT_TRUE(layer.done) << "the job never came to the step";
      EXPECT_EQ(first.verify("0.2.16"), "");
    } else {
      problem = second_start([&] { EXPECT_EQ(first.verify("0.2.15"), "") << "while the second launcher runs"; });
    }
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(first.stop());
  }
  // Unheld, the lock file that fails its checks is made anew at the next start.
  std::ofstream(lock, std::ios::binary | std::ios::app) << '\x01';
  LauncherWorld next(shelf, 4, updates, home.data());
  ASSERT_TRUE(next.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_EQ(next.verify("0.2.16"), "");
  EXPECT_TRUE(next.stop());
}

// A second name of a file outside the root planted as a record, a lock file or the executable:
// the launcher never changes that file's mode or bytes. The build whose executable it was needs
// repair, and the user goes on.
TEST_F(RootChanges, ASecondNameOfAnOutsideFileIsNeverWrittenThrough) {
  for (const char* name : {"current.json", "managed-install.v1.json", "accepted-sequence.v1.json",
                           "update-journal.v1.json", "managed-root.v1.lock", "managed-root.v1.json",
                           "corvane-overlay.exe"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(install_two_builds());
    const fs::path entry = std::string_view(name) == "corvane-overlay.exe" ? build_folder(4) / name : root / name;
    const Outside outside = make_outside(bytes_at(entry));
    fs::remove(entry);
    fs::create_hard_link(outside.file, entry);
    ASSERT_NO_FATAL_FAILURE(user_goes_on_at_the_next_start());
    EXPECT_EQ(outside.changed(), "");
  }
}

// The installed build's folder of another type (a FIFO, a socket, a device node, a link that
// leads nowhere, to itself or to a folder elsewhere), its executable replaced by a folder, or the
// update journal by a link that leads nowhere, while the launcher was stopped: the next start
// serves the user, Check files tells the truth, Reinstall, Remove app and the next update work.
TEST_F(RootChanges, EntriesOfAnotherTypeWhereTheBuildLivesLeaveAWayForward) {
  const struct {
    const char* entry;
    Damage kind;
  } kCases[] = {
      {"build", Damage::Fifo},          {"build", Damage::Socket},   {"build", Damage::Device},
      {"build", Damage::DanglingLink},  {"build", Damage::SelfLink}, {"build", Damage::LinkToOutsideFolder},
      {"executable", Damage::Folder},   {"journal", Damage::DanglingLink},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + ", " + damage_name(c.kind));
    ASSERT_NO_FATAL_FAILURE(install_two_builds());
    const fs::path entry = std::string_view(c.entry) == "build"        ? build_folder(4)
                           : std::string_view(c.entry) == "executable" ? build_folder(4) / "corvane-overlay.exe"
                                                                       : root / "update-journal.v1.json";
    Outside outside = make_outside(bytes_at(entry));
    const std::string skipped = damage(entry, c.kind, std::string_view(c.entry) == "build", outside);
    if (!skipped.empty()) {
      std::cout << "[ skipped  ] " << skipped << "\n";
      continue;
    }
    if (c.kind == Damage::Folder) zel::testing::write_file(entry / "kept.txt", "someone's");
    ASSERT_NO_FATAL_FAILURE(user_goes_on_at_the_next_start());
    EXPECT_EQ(outside.changed(), "");
    if (c.kind == Damage::Folder) {
      // What the folder held is set aside in the root, never removed.
      bool kept = false;
      for (const auto& aside : fs::directory_iterator(root))
        kept = kept || zel::testing::read_file(aside.path() / "kept.txt") == "someone's";
      EXPECT_TRUE(kept) << "what the folder in the executable's place held is gone";
    }
    next_start_is_ordinary();
  }
}

// With the pointer lost and the newest build's executable damaged, the build is kept: the next
// start shows it, Check files says it needs repair, and Reinstall repairs it. Nothing of it was
// removed for the older build.
TEST_F(RootChanges, ANewerBuildThatCanBeRepairedIsKeptWhenThePointerIsLost) {
  ASSERT_NO_FATAL_FAILURE(install_two_builds());
  zel::testing::write_file(root / "current.json", "\x89garbage", 0600);
  const fs::path exe = build_folder(4) / "corvane-overlay.exe";
  {
    std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x7f');
  }
  LauncherWorld world(shelf, 4, updates, home.data());
  ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
  EXPECT_TRUE(fs::exists(build_folder(4) / "release.json")) << "the newer build was removed";
  EXPECT_EQ(world.installed_version(), "0.2.16");
  EXPECT_EQ(world.verify("0.2.16", "repairRequired"), "");
  EXPECT_EQ(world.repair(), "");
  EXPECT_EQ(world.verify("0.2.16"), "");
  EXPECT_EQ(world.launch(), "");
  EXPECT_TRUE(world.stop());
}

// The root on a mount that refuses writes (a read-only bind mount in a mount namespace of its
// own) from the start: the installed build is shown installed and checks as verified. Every step
// that must write answers that the disk refuses writes and changes nothing: Remove app, Update,
// Reinstall of a build whose executable was damaged (through a writable view of the same folder,
// which the launcher never sees), and the update the feed offers is never installed over it.
TEST_F(RootChanges, AReadOnlyRootShowsTheBuildAndSaysItRefusesWrites) {
  if (!user || !user->as_root([] { return true; })) GTEST_SKIP() << "a mount namespace needs root";
  // The refusal names the folder that refused the write: the root, or a folder in it.
  const auto says_read_only = [this](const std::string& answer) {
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_object() && parsed.value("error", "") == "unavailable" && parsed.value("reason", "") == "readOnly" &&
           parsed.value("folder", "").starts_with(root.string());
  };
  // The worlds run in children: the mount namespace is the child's alone, and the test process
  // keeps no thread when it forks.
  const auto installed = zel::testing::run_with_fault({}, [&](os::FileSystem&) {
    reset_home();
    install_first_build();
    fs::create_directories(outside_root() / "writable");
    return !::testing::Test::HasFailure();
  });
  ASSERT_EQ(installed.outcome, zel::testing::CrashRun::Completed) << installed.problem;
  const auto read_only = zel::testing::run_with_fault({}, [&](os::FileSystem&) {
    const fs::path mounted = root;
    const fs::path writable = outside_root() / "writable";
    const bool mounted_read_only = user->as_root([&] {
      return ::setresuid(0, 0, 0) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount(mounted.c_str(), writable.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
             ::setresuid(zel::testing::kOtherUid, zel::testing::kOtherUid, 0) == 0;
    });
    if (!mounted_read_only) {
      zel::testing::note_to_parent("no read-only mount could be made");
      return false;
    }
    const auto note = [](const std::string& problem) {
      if (!problem.empty()) zel::testing::note_to_parent(problem);
    };
    LauncherWorld world(shelf, 4, updates, home.data());
    if (!world.start(os::LinuxFileSystem::instance())) {
      note("the start was startupUnavailable");
      return true;
    }
    if (world.installed_version() != "0.2.15") note("0.2.15 is not shown installed");
    note(world.verify("0.2.15"));
    const std::string removal = answer_of(recover(world, records::RecoveryActionKind::Uninstall));
    if (!says_read_only(removal)) note("Remove app answered " + removal);
    if (world.installed_version() != "0.2.15") note("0.2.15 is not shown installed after Remove app");

    (void)world.runtime().task_pass();  // the feed offers 0.2.16
    // Update pressed on what the page shows: refused, and the refusal says why.
    if (const auto shown = world.runtime().status(); shown && shown->release_sequence) {
      CauseDetail cause;
      if (world.runtime().confirm(*shown->release_sequence, &cause)) note("an update was confirmed on a read-only disk");
      else if (cause.cause != OutcomeCause::ReadOnly || !cause.folder.starts_with(root.string()))
        note("the refused update did not say that the root refuses writes");
    }
    (void)world.runtime().confirm(4);
    for (int pass = 0; pass < 3; ++pass) (void)world.runtime().task_pass();
    if (const auto detail = world.runtime().product_detail(); detail && detail->job) {
      const auto ended = world.wait_for_job_end();
      if (!ended) note("the update's job did not end");
      else if (ended->state != ManagedJobState::Failed || ended->reason != OutcomeCause::ReadOnly)
        note("the update's job ended " + records::write_json_text(*ended).value_or("?"));
    }
    if (world.installed_version() != "0.2.15") note("0.2.15 is not shown installed after the update");

    const fs::path executable = writable / "versions" / build_folder(3).filename() / "corvane-overlay.exe";
    {
      std::fstream file(executable, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x7f');
    }
    note(world.verify("0.2.15", "repairRequired"));
    const std::string repair = answer_of(recovery::managed_product_repair_action(
        world.runtime(), recovery::release_artifact_fetch(world.runtime())));
    if (!says_read_only(repair)) note("Reinstall answered " + repair);
    if (zel::testing::read_file(executable)[100] != '\x7f') note("a refused Reinstall wrote");
    note(world.verify("0.2.15", "repairRequired"));
    return true;
  });
  EXPECT_EQ(read_only.outcome, zel::testing::CrashRun::Completed) << read_only.problem;
  for (const std::string& note : read_only.notes) ADD_FAILURE() << note;
}

}  // namespace
}  // namespace zel::update

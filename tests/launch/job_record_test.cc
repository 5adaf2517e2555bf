/*
 * Takes the overlay job record through its life: a recorder writes it into a runtime folder while
 * jobs are held, and end_overlay_jobs_left_behind later goes through that folder, ends what a
 * vanished launcher left and drops the record. Real processes are used because the decisions rest
 * on a pid paired with its start time, on whether the owner still counts as running, and on the
 * boot id. The last test works on JSON text alone, telling records that read back unchanged from
 * those that are refused.
 */
#include "launch/job_record.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "os/processes.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/frozen_processes.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::launch {
namespace {

namespace fs = std::filesystem;
using zel::testing::NamedProcess;
using zel::testing::process_alive;

// The start time is what tells two processes apart when a pid is reused. Call this while the
// process still exists or is an unreaped zombie: without an entry the start time falls back to 0.
os::ProcessIdentity identity_of(pid_t pid) {
  std::string buffer;
  const auto entry = os::read_process_entry(os::kProcRoot, pid, buffer);
  return {pid, entry ? entry->start_time : 0};
}

class JobRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_path_);
    // Replaces the mode outright, so the folder is 0700 whatever the umask made of it when it was
    // created.
    fs::permissions(folder_path_, fs::perms::owner_all);
    folder_.reset(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  // Puts a record in place without a recorder, so a test can choose an owner and boot id that are
  // not this process's own.
  void write_record(const std::string& name, const OverlayJobRecord& record) {
    auto text = records::write_json_text(record);
    ASSERT_TRUE(text.has_value());
    zel::testing::write_file(folder_path_ / name, *text, 0600);
  }

  // Declared first because folder_path_ is initialised from its root, and members are initialised
  // in declaration order.
  zel::testing::TempHome home_;
  fs::path folder_path_ = home_.root() / "runtime" / "zel-launcher";
  os::UniqueFd folder_;
};

TEST_F(JobRecordTest, TheRecordHoldsTheJobsProcessesWithItsOwnerAndGoesWhenNoneIsLeft) {
  const auto record_path = folder_path_ / overlay_job_record_name(::getpid());
  // The recorder takes over the descriptor it is given, so it gets a duplicate and folder_ stays
  // open for the fixture.
  auto recorder = overlay_job_recorder(os::UniqueFd(::dup(folder_.get())));
  NamedProcess member("member");
  const os::ProcessIdentity remembered = identity_of(member.pid());
  recorder(os::JobsHeld{{{member.pid(), remembered.start_time}}, {"/job.1"}});

  auto record = records::read_json_text<OverlayJobRecord>(zel::testing::read_file(record_path));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->owner, identity_of(::getpid()));
  EXPECT_EQ(record->boot_id, current_boot_id());
  EXPECT_EQ(record->members, std::vector<os::ProcessIdentity>{remembered});
  EXPECT_EQ(record->cgroups, std::vector<std::string>{"/job.1"});
  EXPECT_EQ(fs::status(record_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Holding nothing makes the same recorder remove its file, rather than leave a record without
  // members.
  recorder(os::JobsHeld{});
  EXPECT_FALSE(fs::exists(record_path));
}

TEST_F(JobRecordTest, WhatALauncherThatIsGoneLeftIsEndedOnlyWhereItIsStillTheSameProcess) {
  // A launcher that is gone: a process that ran and was reaped.
  os::ProcessIdentity gone;
  {
    NamedProcess launcher("launcher");
    // Read before the scope closes: afterwards the process has no entry to take a start time from.
    gone = identity_of(launcher.pid());
  }
  const os::ProcessIdentity running_launcher = identity_of(::getpid());
  // One killed but not yet reaped by its parent has ended too.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it stays a zombie through every
  // case until the waitpid at the end of the test.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const os::ProcessIdentity zombie_launcher = identity_of(zombie);
  // One killed that has not even ended yet (held still by the freezer, its kill pending): its pid
  // exists and it is no zombie, but it is no live launcher either.
  std::optional<NamedProcess> dying;  // reaped once thawed: declared before the freezer
  auto frozen = zel::testing::FrozenProcesses::make();
  if (frozen) {
    dying.emplace("dying");
    // Freezing has to come before the SIGKILL: a frozen process cannot act on the signal, which
    // then stays pending.
    ASSERT_TRUE(frozen->add(dying->pid()) && frozen->freeze());
    ASSERT_EQ(::kill(dying->pid(), SIGKILL), 0);
    ASSERT_TRUE(process_alive(dying->pid()));
  } else {
    std::cout << "no cgroup v1 freezer here: a killed launcher cannot be kept from ending\n";
  }
  // Without a freezer the owner keeps its default pid of 0, by which the loop skips this case.
  const os::ProcessIdentity dying_launcher = dying ? identity_of(dying->pid()) : os::ProcessIdentity{};
  // The two outcomes are separate because a record can be dropped without ending its member, as
  // for one written in another boot.
  struct Case {
    std::string name;
    os::ProcessIdentity owner;
    bool same_boot;
    bool same_start;  // the member's start time is the one of the process holding its pid now
    bool ended;
    bool record_kept;
  };
  const Case cases[] = {
      {"its launcher is gone", gone, true, true, true, false},
      {"its launcher still runs", running_launcher, true, true, false, true},
      {"its launcher is a zombie", zombie_launcher, true, true, true, false},
      {"its launcher was killed and has not ended yet", dying_launcher, true, true, true, false},
      {"written in another boot", gone, false, true, false, false},
      {"the pid now names another process", gone, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner.pid == 0) continue;
    NamedProcess member("left");
    os::ProcessIdentity remembered = identity_of(member.pid());
    // The pid stays right and the start time is off by one, as if the pid had passed to another
    // process.
    if (!c.same_start) remembered.start_time += 1;
    std::string boot_id = current_boot_id();
    // Changes the first character alone, so the id keeps its length and still reads: a leading '0'
    // becomes '1', any other becomes '0'.
    if (!c.same_boot) boot_id[0] = boot_id[0] == '0' ? '1' : '0';
    const std::string name = overlay_job_record_name(c.owner.pid);
    write_record(name, OverlayJobRecord{1, boot_id, c.owner, {remembered}, {}});

    end_overlay_jobs_left_behind(folder_.get());
    EXPECT_EQ(!process_alive(member.pid()), c.ended);
    EXPECT_EQ(fs::exists(folder_path_ / name), c.record_kept);
    // The running launcher's record is meant to survive, so it is cleared here before the next
    // case.
    fs::remove(folder_path_ / name);
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(JobRecordTest, ARecordThatCannotBeReadIsDroppedAndOtherFilesAreLeftAlone) {
  // The name is that of a real record while the text breaks off inside the object, so the file is
  // taken for a record and then fails to parse.
  const std::string damaged = overlay_job_record_name(4242);
  zel::testing::write_file(folder_path_ / damaged, "{\"schemaVersion\":1,", 0600);
  const std::string other = "Corvane.Launcher.v1.uid:0.1";
  zel::testing::write_file(folder_path_ / other, "", 0600);
  end_overlay_jobs_left_behind(folder_.get());
  EXPECT_FALSE(fs::exists(folder_path_ / damaged));
  EXPECT_TRUE(fs::exists(folder_path_ / other));
}

TEST(OverlayJobRecordReaderTest, ReadsWhatLaunchersWroteAndRefusesWhatNoneWrites) {
  const std::string boot(36, 'a');
  const std::string valid = R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},)" +
                            R"("members":[{"pid":8,"startTime":10}]})";
  // What earlier launchers wrote reads, and is written back byte for byte; so does a record that
  // names the jobs' cgroups.
  for (const std::string& text : {valid, valid.substr(0, valid.size() - 1) + R"(,"cgroups":["/a/zel-overlay-job.7.1"]})"}) {
    SCOPED_TRACE(text);
    const auto read = records::read_json_text<OverlayJobRecord>(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->owner, (os::ProcessIdentity{7, 9}));
    EXPECT_EQ(read->members, (std::vector<os::ProcessIdentity>{{8, 10}}));
    // The first text has no cgroups key and must come back identical, so an empty cgroup list has
    // to be left out when writing, not written as [].
    EXPECT_EQ(records::write_json_text(*read), text);
  }
  // Each text breaks one rule: schema version, boot id length, positive owner pid, member pid
  // range, no unknown keys, cgroup paths starting with a slash. 4294967303 is 2^32 + 7 and would
  // turn into a plausible 7 if cut to 32 bits; 4194305 is one above 2^22, the highest pid limit
  // Linux allows.
  const std::string refused[] = {
      R"({"schemaVersion":2,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},"members":[]})",
      R"({"schemaVersion":1,"bootId":"short","owner":{"pid":7,"startTime":9},"members":[]})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":0,"startTime":9},"members":[]})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":-7,"startTime":9},"members":[]})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},)" +
          R"("members":[{"pid":4294967303,"startTime":1}]})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},)" +
          R"("members":[{"pid":4194305,"startTime":1}]})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},"members":[],"x":1})",
      R"({"schemaVersion":1,"bootId":")" + boot + R"(","owner":{"pid":7,"startTime":9},"members":[],)" +
          R"("cgroups":["zel-overlay-job.7.1"]})",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(records::read_json_text<OverlayJobRecord>(text).has_value());
  }
}

}  // namespace
}  // namespace zel::launch

#include "os/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "os/user.h"
#include "support/changing_process.h"
#include "support/eventually.h"
#include "support/named_process.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;

std::map<pid_t, std::string> list_processes(const fs::path& root) {
  std::map<pid_t, std::string> seen;
  auto walked = for_each_process(root, [&](pid_t pid, std::string_view name) {
    seen.emplace(pid, name);
    return true;
  });
  EXPECT_TRUE(walked.has_value());
  return seen;
}

TEST(ProcessesTest, ListsRealProcessesByTheirShortName) {
  zel::testing::NamedProcess child("zel-probe-name");
  const auto seen = list_processes(kProcRoot);
  ASSERT_TRUE(seen.contains(child.pid()));
  EXPECT_EQ(seen.at(child.pid()), "zel-probe-name");
  EXPECT_TRUE(seen.contains(::getpid()));
}

TEST(ProcessesTest, SkipsWhatIsNoProcessOrEndedDuringTheWalkAndStopsWhenAsked) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  fs::create_directories(proc / "12");
  zel::testing::write_file(proc / "12" / "comm", "dota2\n");
  fs::create_directories(proc / "34");  // ended before its name was read
  fs::create_directories(proc / "self");
  zel::testing::write_file(proc / "self" / "comm", "not-a-pid\n");
  fs::create_directories(proc / "56");
  zel::testing::write_file(proc / "56" / "comm", "other");

  EXPECT_EQ(list_processes(proc), (std::map<pid_t, std::string>{{12, "dota2"}, {56, "other"}}));

  int visits = 0;
  ASSERT_TRUE(for_each_process(proc, [&](pid_t, std::string_view) { return ++visits < 1; }).has_value());
  EXPECT_EQ(visits, 1);

  EXPECT_FALSE(for_each_process(home.root() / "missing", [](pid_t, std::string_view) { return true; }).has_value());
}

std::map<pid_t, std::string> list_processes(ProcessNameScanner& scanner) {
  std::map<pid_t, std::string> seen;
  auto walked = scanner.for_each_process([&](pid_t pid, std::string_view name) {
    seen.emplace(pid, name);
    return true;
  });
  EXPECT_TRUE(walked.has_value());
  return seen;
}

// The stat line the kernel shows for a process of this name.
std::string stat_line(std::string_view pid, std::string_view name, std::string_view flags,
                      unsigned long long start_time = 9) {
  return std::string(pid) + " (" + std::string(name) + ") S 1 1 1 0 -1 " + std::string(flags) +
         " 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start_time) + "\n";
}

// A kept scanner must show each walk's picture, not the first one's: names changed in place (as
// an exec changes them), processes gone, processes new, whether or not it holds their files, and
// whether it first met them through their stat files or (where a list has none) their names.
TEST(ProcessNameScannerTest, EachWalkSeesTheListAsItIsNow) {
  for (const bool with_stat : {true, false}) {
    for (const std::size_t held_limit : {std::size_t{0}, std::size_t{1}, ProcessNameScanner::kDefaultHeldLimit}) {
      SCOPED_TRACE(::testing::Message() << "held limit " << held_limit << (with_stat ? ", stat files" : ""));
      zel::testing::TempHome home;
      const fs::path proc = home.root() / "proc";
      const auto name = [&](const char* pid, std::string_view comm) {
        fs::create_directories(proc / pid);
        zel::testing::write_file(proc / pid / "comm", std::string(comm) + "\n");
        if (with_stat) zel::testing::write_file(proc / pid / "stat", stat_line(pid, comm, "4194560"));
      };
      name("12", "dota.sh");
      name("34", "steam");
      name("56", "other");
      ProcessNameScanner scanner(proc, held_limit);
      EXPECT_EQ(list_processes(scanner),
                (std::map<pid_t, std::string>{{12, "dota.sh"}, {34, "steam"}, {56, "other"}}));

      // Renamed before the walk that opens the name files, then after it.
      name("12", "dota2");
      fs::remove_all(proc / "56");
      name("78", "new");
      EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{12, "dota2"}, {34, "steam"}, {78, "new"}}));
      name("34", "DOTA2.EXE");
      EXPECT_EQ(list_processes(scanner),
                (std::map<pid_t, std::string>{{12, "dota2"}, {34, "DOTA2.EXE"}, {78, "new"}}));

      int visits = 0;
      ASSERT_TRUE(scanner.for_each_process([&](pid_t, std::string_view) { return ++visits < 1; }).has_value());
      EXPECT_EQ(visits, 1);
      EXPECT_EQ(list_processes(scanner),
                (std::map<pid_t, std::string>{{12, "dota2"}, {34, "DOTA2.EXE"}, {78, "new"}}));
    }
  }
  ProcessNameScanner missing(fs::temp_directory_path() / "zel-no-such-proc-list");
  EXPECT_FALSE(missing.for_each_process([](pid_t, std::string_view) { return true; }).has_value());
}

// A pid whose process ended and which now names another process is read afresh, not by the
// ended process's held file.
TEST(ProcessNameScannerTest, APidGivenToANewProcessShowsTheNewName) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  fs::create_directories(proc);
  zel::testing::NamedProcess first("zel-first");
  fs::create_directory_symlink("/proc/" + std::to_string(first.pid()), proc / "100");
  ProcessNameScanner scanner(proc);
  EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{100, "zel-first"}}));

  first.end();
  zel::testing::NamedProcess second("zel-second");
  fs::remove(proc / "100");
  fs::create_directory_symlink("/proc/" + std::to_string(second.pid()), proc / "100");
  EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{100, "zel-second"}}));
}

// A real process renamed in place, as an exec renames it, shows its new name at the next walk,
// both before and after the scanner has opened its name file.
TEST(ProcessNameScannerTest, ARealProcessRenamedInPlaceShowsItsNewName) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  fs::create_directories(proc);
  const pid_t self = ::getpid();
  fs::create_directory_symlink("/proc/" + std::to_string(self), proc / std::to_string(self));
  char original[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, original), 0);
  struct Restore {
    const char* name;
    ~Restore() { ::prctl(PR_SET_NAME, name); }
  } restore{original};
  ProcessNameScanner scanner(proc);
  EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{self, original}}));
  for (const char* name : {"zel-renamed", "dota2"}) {
    ASSERT_EQ(::prctl(PR_SET_NAME, name), 0);
    EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{self, name}}));
  }
}

// A kept scanner passes over the kernel's own threads without reading them again, but a pid whose
// folder is a new one (another process took the pid) is looked at afresh; a one-shot walk lists
// every process.
TEST(ProcessNameScannerTest, KernelThreadsAreLeftOutUntilTheirPidNamesAnotherProcess) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const auto add = [&](const fs::path& folder, std::string_view comm, std::string_view flags) {
    fs::create_directories(folder);
    zel::testing::write_file(folder / "comm", std::string(comm) + "\n");
    zel::testing::write_file(folder / "stat", stat_line(folder.filename().string(), comm, flags));
  };
  add(proc / "2", "kthreadd", "2129984");  // PF_KTHREAD among others
  add(proc / "12", "kworker/0:1", "69238880");
  add(proc / "30", "bash", "4194560");
  ProcessNameScanner scanner(proc);
  const std::map<pid_t, std::string> user_only{{30, "bash"}};
  EXPECT_EQ(list_processes(scanner), user_only);
  EXPECT_EQ(list_processes(proc), (std::map<pid_t, std::string>{{2, "kthreadd"}, {12, "kworker/0:1"}, {30, "bash"}}));

  // Not read again while its folder stays.
  zel::testing::write_file(proc / "12" / "comm", "dota2\n");
  EXPECT_EQ(list_processes(scanner), user_only);

  // The pid's folder replaced by another one: the process there now is read. The new folder exists
  // before the old one goes, so the two cannot share an inode number.
  add(home.root() / "next", "dota2", "4194560");
  fs::remove_all(proc / "12");
  fs::rename(home.root() / "next", proc / "12");
  EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{12, "dota2"}, {30, "bash"}}));
}

// A kept scanner reads the list again only after a pid was given out, which the list's loadavg
// file tells for the caller's namespace alone: a list whose "self" names another process, or that
// has no such file, is read at every walk.
TEST(ProcessNameScannerTest, TheListIsReadAgainOnlyAfterAPidWasGivenInTheCallersNamespace) {
  struct Case {
    const char* what;
    bool own_namespace;
    bool loadavg;
    bool listed_when_unchanged;
  };
  const Case cases[] = {
      {"the caller's namespace", true, true, false},
      {"another namespace", false, true, true},
      {"no last given pid", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::testing::TempHome home;
    const fs::path proc = home.root() / "proc";
    fs::create_directories(proc / "30");
    zel::testing::write_file(proc / "30" / "comm", "bash\n");
    fs::create_directory_symlink(std::to_string(c.own_namespace ? ::getpid() : ::getpid() + 1), proc / "self");
    const auto given = [&](int pid) {
      if (c.loadavg) zel::testing::write_file(proc / "loadavg", "0.00 0.01 0.05 1/80 " + std::to_string(pid) + "\n");
    };
    given(30);
    ProcessNameScanner scanner(proc);
    EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{30, "bash"}}));
    EXPECT_TRUE(scanner.last_walk().listed);
    list_processes(scanner);
    EXPECT_EQ(scanner.last_walk().listed, c.listed_when_unchanged);

    fs::create_directories(proc / "31");
    zel::testing::write_file(proc / "31" / "comm", "dota2\n");
    given(31);
    EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{30, "bash"}, {31, "dota2"}}));
    EXPECT_TRUE(scanner.last_walk().listed);
    EXPECT_EQ(scanner.last_walk().first_looks, 1u);
  }
}

// With the list's clock (its uptime file), a known name is read again once a quarter of the
// process's age at its last read has passed: a young process at nearly every walk, an old one
// seldom; a rename shows when the name is read.
TEST(ProcessNameScannerTest, AKnownNameIsReadAgainOnceAQuarterOfItsAgeHasPassed) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const auto ticks = [](double seconds) {
    return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)) + 0.5);
  };
  const auto process = [&](const char* pid, std::string_view comm, double started) {
    fs::create_directories(proc / pid);
    zel::testing::write_file(proc / pid / "comm", std::string(comm) + "\n");
    zel::testing::write_file(proc / pid / "stat", stat_line(pid, comm, "4194560", ticks(started)));
  };
  const auto clock = [&](const char* uptime) { zel::testing::write_file(proc / "uptime", std::string(uptime) + " 5.00\n"); };
  // Pids whose turn among the walks (every eighth, by pid) does not come in this test's walks.
  process("8", "zel-young", 99.0);
  process("16", "zel-old", 1.0);
  ProcessNameScanner scanner(proc, ProcessScanOptions{.age_share = 4, .spread = 8});
  struct Walk {
    const char* uptime;
    const char* young_name;  // written before the walk
    const char* old_name;
    std::size_t read;
    const char* young_shown;
    const char* old_shown;
  };
  const Walk walks[] = {
      // First looks at 100 s: the young process is 1 s old, the old one 99 s.
      {"100.00", "zel-young", "zel-old", 0, "zel-young", "zel-old"},
      // A quarter of a second and more: the young one is read, the old one not.
      {"100.30", "zel-young-2", "zel-old-2", 1, "zel-young-2", "zel-old"},
      // Read at 1.3 s old, a tenth of a second later: not yet.
      {"100.40", "zel-young-3", "zel-old-3", 0, "zel-young-2", "zel-old"},
      // 25 s later both are due (the old one read at 99 s old).
      {"125.00", "zel-young-4", "zel-old-4", 2, "zel-young-4", "zel-old-4"},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.uptime);
    clock(w.uptime);
    zel::testing::write_file(proc / "8" / "comm", std::string(w.young_name) + "\n");
    zel::testing::write_file(proc / "16" / "comm", std::string(w.old_name) + "\n");
    EXPECT_EQ(list_processes(scanner), (std::map<pid_t, std::string>{{8, w.young_shown}, {16, w.old_shown}}));
    EXPECT_EQ(scanner.last_walk().names_read, w.read);
  }
}

// In a process list of the test's own, with the reads shared out by the walks alone: a walk reads
// the list only when a process started, and a known process's name once in `spread` walks, so that
// a known process that did not change costs nothing on most walks; a rename still shows within
// those walks.
TEST(ProcessNameScannerTest, AKnownProcessIsReadAgainOnlyAtItsTurn) {
  if (::getenv("ZEL_PRIVATE_PIDS") == nullptr)
    GTEST_SKIP() << "without a process list of its own the walks would read other tests' processes";
  constexpr unsigned kSpread = 4;
  zel::testing::NamedProcess sleeper("zel-sleeper");
  zel::testing::ChangingProcess changing("zel-before");
  ProcessNameScanner scanner(kProcRoot, ProcessScanOptions{.age_share = 0, .spread = kSpread});
  auto seen = list_processes(scanner);
  ASSERT_TRUE(scanner.last_walk().listed);
  EXPECT_EQ(scanner.last_walk().first_looks, seen.size());
  ASSERT_TRUE(seen.contains(sleeper.pid()));

  // Nothing changes: no listing, and each name is read once over `spread` walks.
  std::size_t read = 0;
  for (unsigned walk = 0; walk < kSpread; ++walk) {
    EXPECT_EQ(list_processes(scanner), seen);
    EXPECT_FALSE(scanner.last_walk().listed);
    read += scanner.last_walk().names_read;
  }
  EXPECT_EQ(read, seen.size());

  // Renamed in place, as an exec renames it: shown within `spread` walks, without a listing.
  changing.rename("zel-after");
  seen[changing.pid()] = "zel-after";
  unsigned walks = 0;
  while (walks < kSpread && list_processes(scanner) != seen) ++walks;
  EXPECT_LT(walks, kSpread);
  EXPECT_FALSE(scanner.last_walk().listed);

  // Ended: dropped by the read at its turn, without a listing.
  seen.erase(changing.pid());
  changing.end();
  walks = 0;
  while (walks < kSpread && list_processes(scanner) != seen) ++walks;
  EXPECT_LT(walks, kSpread);
  EXPECT_FALSE(scanner.last_walk().listed);

  // A new process: the list is read from the pid last seen on, so the listing goes through the
  // new process's folder alone, and looks at it once.
  zel::testing::NamedProcess late("zel-late");
  const auto now = list_processes(scanner);
  EXPECT_TRUE(scanner.last_walk().listed);
  EXPECT_EQ(scanner.last_walk().folders, 1u);
  EXPECT_EQ(scanner.last_walk().first_looks, 1u);
  EXPECT_EQ(now.at(late.pid()), "zel-late");
}

// The kernel's pids wrap around: a new process may get a smaller pid than the last one seen, and
// a pid that an ended process had. Set by hand here (the namespace's last given pid, which its
// owner may write): the walk reads the whole list, sees the new process under the old pid and
// drops the ended one.
TEST(ProcessNameScannerTest, AfterThePidsWrapAroundTheWholeListIsReadAndAGivenAgainPidIsNew) {
  if (::getenv("ZEL_PRIVATE_PIDS") == nullptr)
    GTEST_SKIP() << "the pids given out can be set only in a process list of the test's own";
  std::optional<zel::testing::NamedProcess> first(std::in_place, "zel-first");
  const pid_t reused = first->pid();
  ProcessNameScanner scanner(kProcRoot);
  EXPECT_EQ(list_processes(scanner).at(reused), "zel-first");
  zel::testing::NamedProcess later("zel-later");
  EXPECT_EQ(list_processes(scanner).at(later.pid()), "zel-later");
  first.reset();
  {
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    last_pid << reused - 1;
    last_pid.close();
    if (!last_pid) GTEST_SKIP() << "this test may not set the namespace's last given pid";
  }
  zel::testing::NamedProcess second("zel-second");
  ASSERT_EQ(second.pid(), reused);
  const auto seen = list_processes(scanner);
  EXPECT_TRUE(scanner.last_walk().listed);
  EXPECT_GT(scanner.last_walk().folders, 1u);
  EXPECT_EQ(seen.at(reused), "zel-second");
  EXPECT_EQ(seen.at(later.pid()), "zel-later");
}

TEST(ProcessesTest, EntriesGiveParentGroupAndWhetherTheProcessEnded) {
  zel::testing::NamedProcess child("zel-family");
  std::string buffer;
  auto entry = read_process_entry(kProcRoot, child.pid(), buffer);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->parent, ::getpid());
  EXPECT_EQ(entry->group, ::getpgid(0));
  EXPECT_EQ(entry->name, "zel-family");
  EXPECT_FALSE(entry->ended);
  const auto started = entry->start_time;

  bool listed = false;
  ASSERT_TRUE(for_each_process(kProcRoot, [&](const ProcessEntry& e) {
                listed = e.pid == child.pid() && e.parent == ::getpid() && e.start_time == started;
                return !listed;
              }).has_value());
  EXPECT_TRUE(listed);

  ::kill(child.pid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  entry = read_process_entry(kProcRoot, child.pid(), buffer);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->ended);  // a zombie until reaped
}

TEST(ProcessesTest, DescendantsAreFoundToAnyDepthWithTheirStartTimes) {
  // A chain below this test: a child, its child, and that one's child, each waiting for the test.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    for (int depth = 0; depth < 2; ++depth)
      if (::fork() != 0) break;
    char byte;
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  std::vector<pid_t> below_child;
  std::string buffer;
  ASSERT_TRUE(zel::testing::eventually([&] {
    const auto below = descendants_of(kProcRoot, child);
    if (!below || below->size() != 2) return false;
    below_child.clear();
    for (const ProcessEntry& entry : *below) {
      const auto direct = read_process_entry(kProcRoot, entry.pid, buffer);
      if (!direct || direct->start_time != entry.start_time) return false;
      below_child.push_back(entry.pid);
    }
    return true;
  }));
  const auto from_here = descendants_of(kProcRoot, ::getpid());
  ASSERT_TRUE(from_here.has_value());
  for (const pid_t pid : {child, below_child[0], below_child[1]})
    EXPECT_TRUE(std::ranges::any_of(*from_here, [pid](const ProcessEntry& entry) { return entry.pid == pid; }));
  // A process that does not exist has no tree to walk.
  EXPECT_FALSE(descendants_of(kProcRoot, 0x3fffff).has_value());
  ::close(go[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(ProcessesTest, StatLinesWithOddNamesOrCutShortAreReadOrSkipped) {
  zel::testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const auto add = [&](const char* pid, const char* stat) {
    fs::create_directories(proc / pid);
    zel::testing::write_file(proc / pid / "stat", stat);
  };
  add("7", "7 (a) (b c) S 1 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 4242 0 0\n");
  add("8", "8 (short) S 1 8\n");
  add("9", "9 (z) Z 7 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 99 0 0\n");
  std::map<pid_t, std::tuple<pid_t, pid_t, unsigned long long, bool, std::string>> seen;
  ASSERT_TRUE(for_each_process(proc, [&](const ProcessEntry& e) {
                seen[e.pid] = {e.parent, e.group, e.start_time, e.ended, std::string(e.name)};
                return true;
              }).has_value());
  using Row = std::tuple<pid_t, pid_t, unsigned long long, bool, std::string>;
  EXPECT_EQ(seen, (std::map<pid_t, Row>{{7, Row{1, 7, 4242, false, "a) (b c"}}, {9, Row{7, 7, 99, true, "z"}}}));
}

TEST(ProcessesTest, AnotherProcessOfTheSameLoginStandsInTheSamePlace) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(session_place_of_process(child), own_session_place());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(session_place_of_process(child), SessionPlace{});  // gone
}

// The login manager puts the processes of a login in a unit "session-N.scope" below its slices;
// services, the user's own service manager and the applications it starts stand elsewhere.
TEST(SessionIdTest, TheLoginSessionIsTheSessionUnitBelowTheSlices) {
  struct Case {
    const char* what;
    std::string_view cgroup;
    std::string_view login;
  };
  const Case cases[] = {
      {"unified hierarchy", "0::/user.slice/user-1000.slice/session-3.scope\n", "3"},
      {"the login manager's own hierarchy beside the controllers",
       "12:pids:/user.slice/user-1000.slice/session-9.scope\n"
       "1:name=systemd:/user.slice/user-1000.slice/session-c2.scope\n"
       "0::/user.slice/user-1000.slice/session-c2.scope\n",
       "c2"},
      {"the login manager's hierarchy decides over the unified one",
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n"
       "0::/user.slice/user-1000.slice/session-3.scope\n",
       ""},
      {"a process in a group of its own below the session", "0::/user.slice/user-1000.slice/session-3.scope/sub\n",
       "3"},
      {"an application of the user's service manager",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-session-3.scope\n", ""},
      {"a service", "0::/system.slice/cron.service\n", ""},
      {"a container's root", "9:name=systemd:/\n0::/\n", ""},
      {"no line of either hierarchy", "4:memory:/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"an empty session name", "0::/user.slice/session-.scope\n", ""},
      {"no line end", "0::/session-5.scope", "5"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(login_session_in_cgroup(c.cgroup), c.login);
  }
}

TEST(SessionIdTest, TheKernelsNoAuditSessionValueCountsAsAbsent) {
  struct Case {
    std::string_view audit;
    std::string_view variable;
    std::string_view expected;
  };
  const Case cases[] = {
      {"3", "c2", "3"},          {"4294967295", "c2", "c2"}, {"4294967295", "", "0"},
      {"", "c2", "c2"},          {"", "", "0"},              {"42949672950", "", "42949672950"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.audit) + " / " + std::string(c.variable));
    EXPECT_EQ(choose_session_id(c.audit, c.variable), c.expected);
  }
}

// Two logins of one user on a kernel without audit sessions tell themselves apart by the
// session variable.
TEST(SessionIdTest, WithoutAnAuditSessionTheSessionVariableDecides) {
  std::string audit;
  std::ifstream("/proc/self/sessionid") >> audit;
  if (audit != kNoAuditSession) GTEST_SKIP() << "this kernel gives the process audit session " << audit;

  ::setenv("XDG_SESSION_ID", "c7", 1);
  EXPECT_EQ(current_session_id(), "c7");
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(current_session_id(), "0");
}

}  // namespace
}  // namespace zel::os

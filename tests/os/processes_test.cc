#include "os/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "os/user.h"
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

TEST(ProcessesTest, AnotherProcessOfTheSameLoginHasTheSameSession) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(session_id_of_process(child), current_session_id());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(session_id_of_process(child), "0");  // gone
}

}  // namespace
}  // namespace zel::os

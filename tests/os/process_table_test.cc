/*
 * Checks two C functions of the process table: one reads a single stat line, the other spreads a
 * mark down a tree of process rows. For the first, a helper turns the C result into a comparable
 * value, or into nothing when the line is refused, and a table pairs whole lines with the expected
 * outcome. For the second, a small forest with two marked roots is run in two row orders that must
 * give the same members.
 */
#include "os/process_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds the name as its own string, and the defaulted comparison covers every field, so one
// EXPECT_EQ checks the whole result, including the ended flag worked out from the parsed stat.
struct ParsedStat {
  pid_t pid;
  std::string name;
  char state;
  pid_t parent;
  pid_t group;
  pid_t session;
  unsigned long flags;
  unsigned long long start_time;
  bool ended;
  friend bool operator==(const ParsedStat&, const ParsedStat&) = default;
};

std::optional<ParsedStat> parse_stat_line(const std::string& line) {
  zel_proc_stat stat{};
  // On refusal the struct is dropped unread, so a partly filled stat can never pass for a result.
  if (!zel_proc_stat_parse(line.data(), line.size(), &stat)) return std::nullopt;
  return ParsedStat{stat.pid,          std::string(stat.name, stat.name_length), stat.state, stat.parent, stat.group,
                stat.session,      stat.flags,                               stat.start_time, zel_proc_stat_ended(&stat) != 0};
}

// The fields after the name up to the start time, with the given state, parent and start time.
std::string fields_after_name(const std::string& state, const std::string& parent, const std::string& start) {
  // Starts with a space and ends right at the last digit of the start time: the caller supplies
  // what follows, and leaving it off makes the line count as cut.
  return " " + state + " " + parent + " 7 7 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " + start;
}

TEST(ProcessTableTest, StatLinesAreReadFromTheLastParenthesisOrRefusedWhole) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<ParsedStat> expected;
  };
  // The limits are tested from both sides: parent 2147483647 is accepted and 2147483648 refused,
  // likewise the start time at 18446744073709551615 and one more.
  const Case cases[] = {
      {"a plain line", "7 (bash)" + fields_after_name("S", "1", "4242") + " 0 0\n",
       ParsedStat{7, "bash", 'S', 1, 7, 7, 4194560, 4242, false}},
      {"a name with spaces and parentheses", "7 (a) (b c)" + fields_after_name("R", "1", "4242") + " 0\n",
       ParsedStat{7, "a) (b c", 'R', 1, 7, 7, 4194560, 4242, false}},
      {"a name that looks like fields", "7 (x) Z 9 9 9 0 -1 1 ) " + fields_after_name("S", "2", "5").substr(1) + "\n",
       ParsedStat{7, "x) Z 9 9 9 0 -1 1 ", 'S', 2, 7, 7, 4194560, 5, false}},
      {"an empty name", "7 ()" + fields_after_name("S", "1", "9") + "\n", ParsedStat{7, "", 'S', 1, 7, 7, 4194560, 9, false}},
      {"a zombie", "9 (z)" + fields_after_name("Z", "7", "99") + " 0\n", ParsedStat{9, "z", 'Z', 7, 7, 7, 4194560, 99, true}},
      {"a process being removed", "9 (z)" + fields_after_name("X", "7", "99") + "\n",
       ParsedStat{9, "z", 'X', 7, 7, 7, 4194560, 99, true}},
      {"the largest pids and start time", "4194304 (big)" + fields_after_name("S", "2147483647", "18446744073709551615") + "\n",
       ParsedStat{4194304, "big", 'S', 2147483647, 7, 7, 4194560, 18446744073709551615ull, false}},
      {"a parent beyond what a pid holds", "7 (p)" + fields_after_name("S", "2147483648", "1") + "\n", std::nullopt},
      {"a start time beyond its type", "7 (p)" + fields_after_name("S", "1", "18446744073709551616") + "\n", std::nullopt},
      {"cut before the start time", "8 (short) S 1 8\n", std::nullopt},
      {"cut inside the start time", "7 (cut)" + fields_after_name("S", "1", "4242"), std::nullopt},
      {"cut inside the name", "7 (cut", std::nullopt},
      {"a state of two letters", "7 (s)" + fields_after_name("SS", "1", "1") + "\n", std::nullopt},
      {"a parent that is no number", "7 (s)" + fields_after_name("S", "1x", "1") + "\n", std::nullopt},
      {"two spaces between fields", "7 (s)  S 1 7 7 0 -1 1 1 0 0 0 0 0 0 0 20 0 1 0 5\n", std::nullopt},
      {"no pid before the name", "(s)" + fields_after_name("S", "1", "1") + "\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_stat_line(c.line), c.expected);
  }
}

// Marking follows parents to any depth, from several roots, whatever the order of the rows: a
// child listed before its parent (its pid was given after the parent's, wrapping around) too.
TEST(ProcessTableTest, DescendantsOfTheMarkedRowsAreMarkedToAnyDepth) {
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted by pid" : "in listing order");
    // The marks must run 10, 11, 40, 12, although 12 stands before its parent 40 even in pid
    // order. The branch 20, 21, 41, 50 hangs off the unmarked pid 1 and must stay unmarked.
    std::vector<zel_process_row> rows = {
        {1, 0, 0, 0},   {10, 1, 0, 1},  {11, 10, 0, 0}, {12, 40, 0, 0}, {20, 1, 0, 0},
        {21, 20, 0, 0}, {30, 1, 0, 1},  {40, 11, 0, 0}, {41, 21, 0, 0}, {50, 41, 0, 0},
    };
    // Swaps pids 11 and 41, so 40 now also precedes its parent 11.
    if (!sorted) std::swap(rows[2], rows[8]);
    zel_mark_descendants(rows.data(), rows.size());
    std::vector<pid_t> members;
    for (const zel_process_row& row : rows)
      if (row.member) members.push_back(row.pid);
    // The swapped run collects 11 last, so the pids are sorted before comparing.
    std::ranges::sort(members);
    EXPECT_EQ(members, (std::vector<pid_t>{10, 11, 12, 30, 40}));
  }
}

}  // namespace

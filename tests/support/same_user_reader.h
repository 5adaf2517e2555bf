// Whether a process of the same user can read a program's memory, as the overlay or any other
// program of the user could try. Root may read every process, so the program and the reader
// both run as a user that is not root (a test run as root drops to one: unprivileged_uid); the
// reader is the program's parent, so that no rule that keeps unrelated processes from tracing
// each other decides the answer in its place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_dump.h"

namespace zel::testing {

enum class SameUserRead {
  Refused,     // the program's memory could not be opened or read
  Read,        // the reader read it
  NotStarted,  // the program did not start, or wrote no ready line within two minutes
};

// Starts `argv` with the environment `env` ("NAME=value" each) as `uid`, writes `input` to its
// standard input, waits for a line of its standard output that starts with `ready`, then tries to
// read its memory; the program is killed afterwards. Its standard error goes to `errors`.
SameUserRead read_memory_as_same_user(uid_t uid, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, std::string_view input,
                                      std::string_view ready, const std::filesystem::path& errors);

// Hands every file and folder under `root`, and `root` itself, to `uid`; false when one stayed.
bool give_tree_to(const std::filesystem::path& root, uid_t uid);

// The user that programs under test and their readers run as wherever what a process of the same
// user may do is the question: kOtherUid when the test runs as root (root reads every process and
// passes every check), else the test's own user, which is not root already.
uid_t unprivileged_uid();

// For a test that runs its programs as unprivileged_uid(): hands `root` to that user when the
// test runs as root (nothing to do otherwise); false when that failed.
bool give_tree_to_unprivileged(const std::filesystem::path& root);

// In a child that is about to exec: becomes `uid` (its group the same number, no supplementary
// groups) when running as root; a child of any other user stays as it is and must already be
// `uid`. System calls only: it runs in a child of a process with threads. False when it failed.
bool become_user_in_child(uid_t uid);

// Runs `work` on a thread of its own whose credentials are `uid`'s, as a process of that user
// would run it (the kernel keeps credentials per thread: root drops its privileges there alone,
// and the rest of the test keeps its own). A test that is not root runs it as it is. Returns once
// `work` did; false when the thread could not take on the user.
bool run_as_user(uid_t uid, const std::function<void()>& work);

// What a process of `uid` can find of `secrets` in the memory of `pid`, searched from a thread of
// that user (run_as_user) as process_dump.h searches: refused when it may not open that memory at
// all (a process that is not dumpable, or another user's), else the places of each secret.
struct SameUserSearch {
  bool refused = false;
  std::vector<std::vector<DumpHit>> hits;  // one list per secret, in their order
  std::string error;                       // the search failed otherwise
};
SameUserSearch search_memory_as_user(uid_t uid, pid_t pid, const std::vector<std::string>& secrets);

// A test failure for each of `secrets` that a process of `uid` finds in the memory of `pid`, and
// for a search that could not be made; none when that memory is refused to it or holds none.
void expect_no_readable_copy(uid_t uid, pid_t pid, const std::vector<std::string>& secrets);

}  // namespace zel::testing

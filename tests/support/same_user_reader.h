// Whether a process of the same user can read a program's memory, as the overlay or any other
// program of the user could try. Root may read every process, so the program and the reader
// both run as a user that is not root; the reader is the program's parent, so that no rule that
// keeps unrelated processes from tracing each other decides the answer in its place. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zel::testing

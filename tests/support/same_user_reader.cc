/*
 * Finds out what a process or thread running as a given uid can read of another process's memory.
 * One way forks a reader that takes on the uid, starts the program itself, waits for its ready
 * line and reports through its exit status whether the memory could be read. The other moves a
 * single thread to the uid and searches a process that is already running for given secrets, and
 * hits or errors become test failures. Only root can change uid; otherwise the work runs only when
 * the uid asked for is already the test's own.
 */
#include "support/same_user_reader.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace zel::testing {
namespace {

// These are the reader's exit statuses, the only thing it passes back; read_memory_as_same_user
// turns them into its result, and an unknown one counts as not started.
constexpr int kRefused = 0;
constexpr int kRead = 1;
constexpr int kNotStarted = 2;

// Reads the program's output until a line starts with `ready`; false at its end or after two
// minutes (a program that hangs must not hang the test).
bool wait_ready_line(int fd, std::string_view ready) {
  char line[4096];
  std::size_t used = 0;
  bool line_start = true;
  for (int waited_ms = 0; waited_ms < 120'000;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 0) {
      waited_ms += 1000;
      continue;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') {
      line_start = true;
      used = 0;
      continue;
    }
    if (!line_start) continue;
    line[used++] = c;
    // The comparison happens once a line has as many bytes as `ready`, so "ready" also matches the
    // line "ready now" before its end arrives. `ready` must hold from 1 to 4096 bytes, the size of
    // `line`.
    if (used == ready.size()) {
      if (std::memcmp(line, ready.data(), used) == 0) return true;
      line_start = false;
    }
  }
  return false;
}

// The reader: as `uid`, starts the program and reads its memory. Only system calls: it runs in
// a child of a process with threads.
[[noreturn]] void reader_main(uid_t uid, char* const* argv, char* const* envp, std::string_view input,
                              std::string_view ready, const char* errors) {
  // The uid changes before the fork, so the reader and the program run as the same user. The
  // errors file is created as that user too, who therefore needs write access to its folder.
  if (!become_user_in_child(uid)) ::_exit(kNotStarted);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(kNotStarted);
  const pid_t program = ::fork();
  if (program < 0) ::_exit(kNotStarted);
  if (program == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int err = ::open(errors, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The write end of the input stays open afterwards, so the program does not see the end of its
  // input while its memory is being read.
  const bool started = ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()) &&
                       wait_ready_line(out[0], ready);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(program));
  unsigned long start = 0;
  const int maps = ::open(path, O_RDONLY);
  char first[32] = {};
  // The first line of maps begins with the lowest mapping's start, and %lx stops at the '-'. If
  // maps cannot be read, start stays 0.
  if (maps >= 0 && ::read(maps, first, sizeof first - 1) > 0) std::sscanf(first, "%lx", &start);
  std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(program));
  const int mem = ::open(path, O_RDONLY);
  char byte = 0;
  // Memory that opens is readable memory, even if the first mapping could not be named.
  const bool read = mem >= 0 && (start == 0 || ::pread(mem, &byte, 1, static_cast<off_t>(start)) == 1);
  ::kill(program, SIGKILL);
  // The program is reaped before the reader exits. A program that did not become ready is reported
  // as not started, whatever the read gave.
  int status = 0;
  ::waitpid(program, &status, 0);
  ::_exit(!started ? kNotStarted : read ? kRead : kRefused);
}

// The pointers lead into the strings of `values`, which must outlive the result and stay
// unchanged. The closing null is what execve needs.
std::vector<char*> c_strings(const std::vector<std::string>& values) {
  std::vector<char*> pointers;
  for (const auto& value : values) pointers.push_back(const_cast<char*>(value.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SameUserRead read_memory_as_same_user(uid_t uid, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, std::string_view input,
                                      std::string_view ready, const std::filesystem::path& errors) {
  // The arrays and the path are built before the fork, because the child of a process with threads
  // must not allocate memory.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const std::string errors_text = errors.string();
  const pid_t reader = ::fork();
  if (reader < 0) return SameUserRead::NotStarted;
  if (reader == 0) reader_main(uid, args.data(), envp.data(), input, ready, errors_text.c_str());
  int status = 0;
  // A reader killed by a signal, such as SIGPIPE from writing to a program that has already ended,
  // has no exit status and counts as not started.
  if (::waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return SameUserRead::NotStarted;
  switch (WEXITSTATUS(status)) {
    case kRefused:
      return SameUserRead::Refused;
    case kRead:
      return SameUserRead::Read;
    default:
      return SameUserRead::NotStarted;
  }
}

bool give_tree_to(const std::filesystem::path& root, uid_t uid) {
  // The walk below lists only what is inside the root, so the root is handed over here. lchown
  // changes a symbolic link itself and not its target.
  bool all = ::lchown(root.c_str(), uid, uid) == 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    all = ::lchown(it->path().c_str(), uid, uid) == 0 && all;
  return all && !ec;
}

uid_t unprivileged_uid() { return ::geteuid() == 0 ? kOtherUid : ::geteuid(); }

bool give_tree_to_unprivileged(const std::filesystem::path& root) {
  return ::geteuid() != 0 || give_tree_to(root, unprivileged_uid());
}

bool become_user_in_child(uid_t uid) {
  if (::geteuid() != 0) return ::geteuid() == uid;
  // Groups go first and the uid last, since giving up root first would take away the right to
  // change the groups. Setting the real, effective and saved ids leaves no way back to root.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool run_as_user(uid_t uid, const std::function<void()>& work) {
  if (::geteuid() != 0) {
    if (::geteuid() != uid) return false;
    work();
    return true;
  }
  // On Linux each thread has its own credentials, so the change ends with this thread and the test
  // stays root. The join makes it sound to read `became` afterwards. As root, `work` must not
  // throw: an exception leaving a thread ends the whole test program.
  bool became = false;
  std::thread thread([&] {
    // The raw calls: the C library's own would change every thread of the test.
    became = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
             ::syscall(SYS_setresuid, uid, uid, uid) == 0;
    if (became) work();
  });
  thread.join();
  return became;
}

SameUserSearch search_memory_as_user(uid_t uid, pid_t pid, const std::vector<std::string>& secrets) {
  SameUserSearch search;
  const bool ran = run_as_user(uid, [&] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(pid));
    // This open only tells a refusal from another failure; the search opens the memory again for
    // itself. A refusal leaves the error empty and no hits, so expect_no_readable_copy passes.
    const int mem = ::open(path, O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
      search.refused = errno == EACCES || errno == EPERM;
      if (!search.refused) search.error = std::string("cannot open ") + path + ": " + std::strerror(errno);
      return;
    }
    ::close(mem);
    for (const std::string& secret : secrets) {
      // hits[i] belongs to secrets[i]. A search that fails ends the loop with the error set, so
      // there can be fewer hits entries than secrets.
      auto hits = find_in_process_memory(pid, secret, search.error);
      if (!hits) return;
      search.hits.push_back(std::move(*hits));
    }
  });
  if (!ran) search.error = "the search could not run as uid " + std::to_string(uid);
  return search;
}

void expect_no_readable_copy(uid_t uid, pid_t pid, const std::vector<std::string>& secrets) {
  const SameUserSearch search = search_memory_as_user(uid, pid, secrets);
  // Without this, a search that could not run would look the same as one that found no copy.
  if (!search.error.empty()) ADD_FAILURE() << search.error;
  for (std::size_t i = 0; i < search.hits.size(); ++i) {
    if (!search.hits[i].empty())
      ADD_FAILURE() << "a process of uid " << uid << " reads a copy of " << secrets[i].substr(0, 16) << " in " << pid
                    << " at:\n" << describe(search.hits[i]);
  }
}

}  // namespace zel::testing

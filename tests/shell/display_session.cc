/*
 * Runs the programs a window test needs: an X server on a display of its own, and child processes
 * driven line by line through pipes. Output read from a child gathers in one buffer, is cut into
 * whole lines there, and each line taken is also kept, so the full talk can be shown after a
 * failure. Waits take a point in time rather than a duration, so several reads in a row share one
 * limit. A child's exit status is stored once it is reaped, and the destructor relies on that to
 * know whether anything is left to kill.
 */
#include "shell/display_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/same_user_reader.h"

namespace zel::testing {

namespace {

// Never negative, because poll() takes a negative timeout as a wait without end; a deadline
// already past still lets poll look once.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The pointers lead into `texts`, which must outlive them and stay unchanged; the closing null
// ends the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                   "-noreset"};
  auto args = c_strings(argv);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Lets this one descriptor survive exec, since Xvfb is told its number in -displayfd; the read
    // end still closes.
    fcntl(ready[1], F_SETFD, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvp("Xvfb", args.data());
    _exit(127);
  }
  // With the parent's copy closed, an Xvfb that dies early ends the read at once instead of using
  // up the 20 seconds.
  close(ready[1]);
  // Xvfb writes the display number it chose once it accepts clients.
  std::string number;
  pollfd fd{ready[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char c;
  while (poll(&fd, 1, remaining_ms(deadline)) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  // A constructor that throws gets no destructor call, so the child is killed and reaped here.
  if (number.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& errors, std::optional<uid_t> uid) {
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  auto args = c_strings(argv);
  auto envp = c_strings(env_texts);
  int out[2], in[2];
  // The input is a socket pair, so that writing to a child that is gone fails without SIGPIPE.
  if (pipe2(out, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    throw std::runtime_error("pipe");
  const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The copies made by dup2 stay open across exec, while the originals close by their O_CLOEXEC.
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    // The change of user comes after the error file was opened, so that user needs no right to
    // open it. Exit status 126 tells this failure from a failed exec, 127.
    if (uid && !become_user_in_child(*uid)) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (err >= 0) close(err);
  out_ = out[0];
  in_ = in[1];
  // Not reaped before the destructor or wait_exit, so the pid cannot name another process yet.
  ended_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (ended_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    close(in_);
    throw std::runtime_error("pidfd_open");
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while no status is
  // stored.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(ended_);
  close(out_);
  close(in_);
}

bool ChildProcess::write_line(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  return ::send(in_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

std::optional<std::string> ChildProcess::take_line() {
  // With "a\nb" in the buffer this returns "a" and leaves "b" until its newline arrives.
  const std::size_t end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string text = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  lines_.push_back(text);
  return text;
}

// False means the end of output or a read error; an interrupted read counts as true, so the caller
// simply polls again.
bool ChildProcess::read_output() {
  char chunk[4096];
  const ssize_t got = read(out_, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::string ChildProcess::joined() const {
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

// Lines already buffered are handed out before any waiting, even past the deadline. A last line
// without a newline is never returned.
std::optional<std::string> ChildProcess::next_line(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (auto text = take_line()) return text;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    if (!read_output()) return std::nullopt;
  }
}

// Lines that don't match are consumed on the way: a later call can't find them, though joined()
// still holds them.
std::optional<std::string> ChildProcess::wait_for(std::string_view prefix,
                                                  std::chrono::steady_clock::time_point deadline) {
  while (auto text = next_line(deadline))
    if (text->starts_with(prefix)) return text;
  return std::nullopt;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::steady_clock::time_point deadline) {
  // Its output is read meanwhile, so the child never blocks on a full pipe; the pipe may outlive
  // the child (a process it left behind can hold it), so only the pidfd tells of its end.
  bool output_open = true;
  while (!status_) {
    // poll() skips a negative descriptor, so a pipe at its end doesn't wake the loop again and
    // again.
    pollfd fds[2] = {{ended_, POLLIN, 0}, {output_open ? out_ : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) {
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
      // As a shell reports it: exit(3) gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (ready <= 0) return std::nullopt;
    if (fds[1].revents != 0) {
      output_open = read_output();
      // Lines taken here go only to joined(); next_line won't return them afterwards.
      while (take_line()) {
      }
    }
  }
  return status_;
}

// The map is the child's whole environment, as execve adds nothing from the test's own. An empty
// `display` leaves DISPLAY unset.
std::map<std::string, std::string> window_environment(const std::filesystem::path& root, const std::string& display) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  std::map<std::string, std::string> env = {
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"PATH", "/usr/bin:/bin"},
  };
  if (!display.empty()) env["DISPLAY"] = display;
  // Under a sanitizer the child reports where the run collects reports, with the run's
  // suppressions and unwinding, as every other process of the run does.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

}  // namespace zel::testing

// A child process that carries a chosen short name (the kernel's comm, at most 15 bytes) for as
// long as the object lives, for tests that look for processes by name. The child only sleeps;
// it is killed and reaped when the object goes away.
#pragma once

#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace zel::testing {

// Kills and reaps a test's child now, if there is one; `pid` is then -1.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class NamedProcess {
 public:
  // With `user`, the child runs as that user (real, effective and saved), which takes the
  // privilege to switch users: std::runtime_error when it cannot.
  explicit NamedProcess(const std::string& name, std::optional<uid_t> user = std::nullopt) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exit: the parent may run threads.
      ::prctl(PR_SET_NAME, name.c_str());
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0))
        ::_exit(1);
      // Never outlives its parent, even one that is killed (set after the switch, which clears it).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      (void)!::write(ready[1], "r", 1);
      // Holds none of the parent's descriptors: a socket it kept open would outlive its use.
      ::close_range(3, ~0U, 0);
      for (;;) ::pause();
    }
    char c;
    const bool named = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (!named) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("child did not start");
    }
  }
  ~NamedProcess() { end(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the child now.
  void end() { end_child(pid_); }

 private:
  pid_t pid_ = -1;
};

}  // namespace zel::testing

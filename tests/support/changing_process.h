// A child process that sleeps under a chosen short name and, when the test says so, renames itself
// or runs another program in its place, as a launcher's wrapper does at the end of its work; for
// tests that must see a known process take a new name. Each change returns once the kernel shows
// it. The child is killed and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/named_process.h"

namespace zel::testing {

class ChangingProcess {
 public:
  explicit ChangingProcess(const std::string& name) {
    int orders[2], answers[2];
    if (::pipe2(orders, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(answers, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) child(name.c_str(), orders[0], answers[1]);
    ::close(orders[0]);
    ::close(answers[1]);
    orders_ = orders[1];
    answers_ = answers[0];
    if (answer() != 'r') {
      end();
      ::close(orders_);
      ::close(answers_);
      throw std::runtime_error("child did not start");
    }
  }
  ~ChangingProcess() {
    end();
    ::close(orders_);
    ::close(answers_);
  }
  ChangingProcess(const ChangingProcess&) = delete;
  ChangingProcess& operator=(const ChangingProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The kernel shows the new short name once this returns.
  void rename(const std::string& name) {
    order('n', name);
    if (answer() != 'k') throw std::runtime_error("the child did not rename itself");
  }

  // Runs `program` with the one argument "infinity" in the child's place (a program that sleeps
  // when given it, as sleep does, under the name of the file it was started through). The kernel
  // shows the program's name once this returns.
  void exec(const std::filesystem::path& program) {
    order('x', program.string());
    // The answer pipe closes with the exec; a failed exec answers.
    if (answer() != 0) throw std::runtime_error("the child could not run " + program.string());
  }

  // Kills and reaps the child now.
  void end() { end_child(pid_); }

 private:
  static constexpr std::size_t kMostText = 512;

  // Only async-signal-safe calls here: the parent may run threads.
  [[noreturn]] static void child(const char* name, int orders, int answers) {
    ::prctl(PR_SET_NAME, name);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Holds none of the parent's descriptors but its two pipes: a socket it kept open would
    // outlive its use.
    const int low = std::min(orders, answers), high = std::max(orders, answers);
    if (low > 3) ::close_range(3, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    (void)!::write(answers, "r", 1);
    char text[kMostText + 2];
    for (;;) {
      std::size_t length = 0;
      // One order: its letter, then its text up to a NUL.
      while (length < sizeof(text) && ::read(orders, text + length, 1) == 1) {
        if (text[length++] == '\0') break;
      }
      if (length < 2 || text[length - 1] != '\0') ::_exit(0);  // the parent has gone
      if (text[0] == 'n') {
        ::prctl(PR_SET_NAME, text + 1);
        (void)!::write(answers, "k", 1);
      } else if (text[0] == 'x') {
        const char* base = std::strrchr(text + 1, '/');
        ::execl(text + 1, base ? base + 1 : text + 1, "infinity", static_cast<char*>(nullptr));
        (void)!::write(answers, "f", 1);
        ::_exit(1);
      }
    }
  }

  void order(char letter, const std::string& text) {
    if (text.size() > kMostText) throw std::runtime_error("order too long");
    std::string message(1, letter);
    message += text;
    message.push_back('\0');
    if (::write(orders_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
      throw std::runtime_error("write");
  }

  // The child's answer letter, or 0 when its end of the pipe closed.
  char answer() {
    char letter = 0;
    ssize_t n;
    do {
      n = ::read(answers_, &letter, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? letter : 0;
  }

  pid_t pid_ = -1;
  int orders_ = -1;
  int answers_ = -1;
};

}  // namespace zel::testing

// Window tests' helpers: a private Xvfb server on a display number it picks itself, and a child
// process with its own environment whose standard output is read line by line with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

class XvfbServer {
 public:
  // A screen of width x height at 24 bits; throws when the server does not come up.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class ChildProcess {
 public:
  // Starts argv[0] with exactly `env` as its environment; standard error goes to `errors`, its
  // standard input is a pipe that write_line feeds. With `uid`, it runs as that user (see
  // become_user_in_child in support/same_user_reader.h).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& errors, std::optional<uid_t> uid = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output; none at its end or when the deadline passed first.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
  // The first line that starts with `prefix`, skipping others (all lines read are kept).
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::steady_clock::time_point deadline);
  // The exit status once the process ended (its code, or 128 + signal); none past the deadline.
  std::optional<int> wait_exit(std::chrono::steady_clock::time_point deadline);
  // Writes `text` and a newline to the child's standard input; false when it is gone.
  bool write_line(std::string_view text);
  const std::vector<std::string>& lines() const { return lines_; }
  // Every line read so far, each ended by a newline: what a failure shows of the child's output.
  std::string joined() const;
  std::chrono::steady_clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }

 private:
  // The next complete line of the buffer, kept in lines_.
  std::optional<std::string> take_line();
  // Appends what the pipe holds to the buffer; false at its end.
  bool read_output();

  pid_t pid_ = -1;
  int ended_ = -1;  // the child's pidfd: readable once it has ended
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> status_;
};

// HOME and the XDG folders under `root`, the display, and what the child needs to run (with the
// sanitizer options of the test's own environment).
std::map<std::string, std::string> window_environment(const std::filesystem::path& root, const std::string& display);

}  // namespace zel::testing

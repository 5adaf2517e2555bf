// A running zel-core-host driven line by line: requests are written to its standard input as
// the test goes, and each answer line is taken as it arrives, with the time it came. For tests
// that need the host's state between calls (a call stuck while another is answered).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/same_user_reader.h"

extern char** environ;

namespace zel::testing {

class HostProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Answer {
    nlohmann::json line;
    Clock::time_point at;
  };

  // Starts `binary --config config`; its standard error goes to `errors`. With `uid`, it runs as
  // that user (see become_user_in_child in support/same_user_reader.h). With `cgroup_procs` (an
  // open cgroup.procs file), it runs in that cgroup from its start.
  HostProcess(const std::string& binary, const std::filesystem::path& config, const std::filesystem::path& errors,
              std::optional<uid_t> uid = std::nullopt, int cgroup_procs = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string config_text = config.string();
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--config"),
                    const_cast<char*>(config_text.c_str()), nullptr};
    const int error_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (error_fd >= 0) ::dup2(error_fd, 2);
      if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) ::_exit(125);
      if (uid && !become_user_in_child(*uid)) ::_exit(126);
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    if (error_fd >= 0) ::close(error_fd);
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("spawn");
    }
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this, fd = out[0]] { read_answers(fd); });
  }

  ~HostProcess() {
    release_output();
    close_input();
    if (reader_.joinable()) {
      // The host ends once every call was answered; one that is stuck for good is ended.
      if (!wait_exit(std::chrono::seconds(60)) && !reaped_) ::kill(pid_, SIGKILL);
      reader_.join();
    }
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the host, which the test killed, is gone and reaped, as its parent would reap it
  // before the user starts the launcher again. Its output may stay open longer: whatever inherited
  // it keeps it so, and the reader goes on until then.
  void wait_reaped() {
    if (reaped_ || pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  // Writes one request line; the time it was written.
  Clock::time_point send(const std::string& request) {
    const std::string line = request + "\n";
    const auto at = Clock::now();
    std::size_t done = 0;
    while (done < line.size()) {
      const auto wrote = ::write(input_, line.data() + done, line.size() - done);
      if (wrote <= 0) throw std::runtime_error("the host stopped reading");
      done += static_cast<std::size_t>(wrote);
    }
    return at;
  }

  // The answer to request `id`, waiting for it up to `timeout`; none at once when the host ended
  // without it.
  std::optional<Answer> answer(std::uint64_t id, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return answers_.contains(id) || ended_; });
    if (!answers_.contains(id)) return std::nullopt;
    return answers_.at(id);
  }

  // Whether request `id` has been answered by now.
  bool answered(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return answers_.contains(id);
  }

  // The first message pushed on a channel that `wanted` accepts, waiting for it up to `timeout`.
  template <class Wanted>
  std::optional<nlohmann::json> push(Wanted wanted, Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    arrived_.wait_for(lock, timeout, [&] {
      for (const auto& message : pushes_) {
        if (wanted(message)) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits up to `timeout` for the host's output to close, as it does when the host has ended;
  // whether it did.
  bool ends_within(Clock::duration timeout) { return wait_exit(timeout); }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Holds the host's output back: answers are no longer taken, and the pipe they come through is
  // filled, so that the host's next line stays in its write (writing_output() says when it got
  // there) until release_output(). For looking at the host while an answer goes out.
  void hold_output() {
    {
      std::lock_guard lock(mutex_);
      held_ = true;
    }
    // A write end of the pipe of this process's own.
    filler_ = ::open(("/proc/self/fd/" + std::to_string(output_)).c_str(), O_WRONLY | O_CLOEXEC);
    if (filler_ < 0) throw std::runtime_error("the host's output cannot be held");
    // A blank line wakes a reader that waits in its read; it then waits before the next.
    write_all(filler_, "\n");
    {
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [&] { return paused_ || ended_; });
    }
    int queued = 0;
    const int capacity = ::fcntl(filler_, F_GETPIPE_SZ);
    if (capacity <= 0 || ::ioctl(output_, FIONREAD, &queued) != 0 || queued >= capacity)
      throw std::runtime_error("the host's output cannot be held");
    write_all(filler_, std::string(static_cast<std::size_t>(capacity - queued - 1), ' ') + "\n");
  }

  // Whether a thread of the host waits in a write to its standard output.
  bool writing_output() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream file(task.path() / "syscall");
      long number = -1;
      std::string fd;
      if (file >> number >> fd && number == SYS_write && fd == "0x1") return true;
    }
    return false;
  }

  void release_output() {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (filler_ >= 0) ::close(filler_);
    filler_ = -1;
    arrived_.notify_all();
  }

 private:
  static void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const auto wrote = ::write(fd, text.data() + done, text.size() - done);
      if (wrote <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(wrote);
    }
  }

  void read_answers(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        paused_ = held_;
        arrived_.notify_all();
        arrived_.wait(lock, [&] { return !held_; });
        paused_ = false;
      }
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        auto json = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (json.is_object() && json.contains("channel")) {
          std::lock_guard lock(mutex_);
          pushes_.push_back(json["message"]);
          arrived_.notify_all();
          continue;
        }
        if (!json.is_object() || !json.contains("id") || !json["id"].is_number_unsigned()) continue;
        std::lock_guard lock(mutex_);
        answers_[json["id"].get<std::uint64_t>()] = Answer{json, Clock::now()};
        arrived_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  bool wait_exit(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return ended_; });
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;  // the read end, the reader's
  int filler_ = -1;  // a write end of the output pipe while it is held
  bool held_ = false;
  bool paused_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, Answer> answers_;
  std::vector<nlohmann::json> pushes_;
  bool ended_ = false;
};

}  // namespace zel::testing

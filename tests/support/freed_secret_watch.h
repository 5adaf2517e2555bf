// The test side of the watch for secrets freed unwiped (freed_secret_watch.c): the environment
// that preloads it into a program under test, and what it reported. Header only.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zel::testing {

class FreedSecretWatch {
 public:
  // `library` is the watch's shared object; `report` a file of the test's own.
  FreedSecretWatch(std::string library, std::filesystem::path report, std::vector<std::string> secrets)
      : library_(std::move(library)), report_(std::move(report)), secrets_(std::move(secrets)) {}

  // The variables that preload the watch into a program started with them.
  std::map<std::string, std::string> environment() const {
    std::string list;
    for (const auto& secret : secrets_) list += (list.empty() ? "" : ",") + secret;
    return {{"LD_PRELOAD", library_}, {"ZEL_FREED_WATCH_SECRETS", list}, {"ZEL_FREED_WATCH_REPORT", report_.string()}};
  }

  // The secrets that process `pid` freed unwiped so far, by their index.
  std::set<std::size_t> freed_by(pid_t pid) const {
    std::set<std::size_t> found;
    std::ifstream in(report_);
    long who = 0;
    std::size_t index = 0;
    while (in >> who >> index) {
      if (who == pid) found.insert(index);
    }
    return found;
  }

 private:
  std::string library_;
  std::filesystem::path report_;
  std::vector<std::string> secrets_;
};

// Sets variables in this process's environment, for programs it starts with it, and puts back
// what was there when it goes. Not thread-safe, like the environment.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zel::testing

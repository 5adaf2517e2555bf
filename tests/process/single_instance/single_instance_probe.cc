// The instance check as start-up runs it, in a process of its own, for tests that start the
// launcher twice: like the launcher, it first keeps every other process of the user out of its
// memory (and so out of its environment) and then takes the instance. A first instance prints
// "first" and then "show" for every show request it is handed, until its standard input closes;
// a second instance whose request was taken ends with code 0; a failed check prints the start-up
// code and the kind, and ends with code 101.
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <variant>

#include "os/memory_privacy.h"
#include "process/single_instance/single_instance.h"

int main() {
  using namespace zel::process;
  if (!zel::os::keep_memory_from_other_processes()) {
    std::fputs("the probe could not keep its memory to itself\n", stderr);
    return 102;
  }
  auto outcome = acquire_single_instance();
  if (!outcome) {
    const std::string kind(kSingleInstanceErrorWords.to_string(outcome.error()));
    std::fprintf(stderr, "ZEL-START-001 %s\n", kind.c_str());
    return 101;
  }
  if (std::holds_alternative<SecondInstance>(*outcome)) return 0;

  auto& guard = std::get<SingleInstanceGuard>(*outcome);
  auto receiver = guard.take_activation_receiver();
  std::puts("first");
  std::fflush(stdout);
  std::thread input([receiver] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    receiver->close();
  });
  while (receiver->receive()) {
    std::puts("show");
    std::fflush(stdout);
  }
  input.join();
  guard.release();
  return 0;
}

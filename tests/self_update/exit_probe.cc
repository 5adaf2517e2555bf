// The end of a launcher's shutdown with a chosen update, as a program of its own: installs the
// given installer when both sides are clean ("clean"), or reports it as not installed the way
// the shell does. Usage: self_update_exit_probe <installer> clean|unclean
#include <fstream>
#include <iterator>
#include <string_view>

#include "self_update/install_at_exit.h"
#include "startup/startup_failure.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  zel::self_update::PreparedInstall prepared;
  prepared.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const bool clean = std::string_view(argv[2]) == "clean";
  const auto outcome = zel::self_update::install_chosen_update(std::move(prepared), clean, true);
  if (outcome == zel::self_update::ExitInstall::NotInstalled)
    zel::startup::exit_with_startup_failure(zel::startup::StartupFailure::UpdateNotInstalled);
  return 0;
}

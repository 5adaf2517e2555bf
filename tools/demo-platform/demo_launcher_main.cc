// zel-launcher-demo: the launcher window built from the same sources as zel-launcher, pointed at
// the demo platform instead of the maker's, with the values the running demo platform writes
// (demo_launcher_config.h). The product binary has no such file and reads nothing of this kind.
//
//   zel-launcher-demo [--config FILE]
//
// Without --config, FILE is the one the demo platform writes in this build folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "demo_launcher_config.h"
#include "startup/run.h"

int main(int argc, char** argv) {
  std::string path = ZEL_DEMO_LAUNCHER_CONFIG;
  if (argc == 3 && std::strcmp(argv[1], "--config") == 0) {
    path = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "zel-launcher-demo: usage: zel-launcher-demo [--config FILE]\n");
    return 2;
  }
  zel::startup::RunOptions options;
  if (const auto error = zel::demo::apply_demo_launcher_config(path, options)) {
    std::fprintf(stderr, "zel-launcher-demo: %s\n", error->c_str());
    return 2;
  }
  return zel::startup::run(options);
}

// A bench run keeps its files in a temporary folder of its own and leaves nothing behind, however
// it ends.
//
// run_in_scratch(name) makes <temporary folder>/zel-bench-run.<name>.XXXXXX and goes on with the
// rest of the program in a child whose TMPDIR is that folder, so that every scratch folder the run
// makes (std::filesystem::temp_directory_path, mkdtemp, the test kit's homes) lies inside it. The
// calling process stays behind as the child subreaper of all the run starts: once the run ends,
// by a return, an exit, a crash or a kill of any kind, it ends whatever of the run is left running,
// removes the folder and ends with the run's status. A stop asked of it (SIGINT, SIGTERM, SIGHUP) is
// passed to the run. Should it be killed outright itself, the run dies with it, and a small janitor
// process ends the run's process group and removes the folder. Where even that is cut short (the
// whole PID namespace ended at once), the next bench run removes the folder: each is locked while
// its run lasts, and every run removes those of earlier runs whose lock is free.
//
// Call it first in main, before any thread is made; it returns in the run only.
#pragma once

namespace zel::bench {

void run_in_scratch(const char* name);

}  // namespace zel::bench

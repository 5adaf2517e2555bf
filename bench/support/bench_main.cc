// The main of the benches that Google Benchmark runs: each run in a scratch folder of its own,
// named after the program.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "scratch_run.h"

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  zel::bench::run_in_scratch(name.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

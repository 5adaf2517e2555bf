// What a whole install of a 16, 64 and 128 MiB build costs a user: a fresh zel-core-host, signed
// in, confirms the offered release, and its job downloads, verifies, stages, publishes and checks
// the build's health (the release is the catalog's fixture program padded to the size; it runs and
// passes). Per size and run: the time from the confirmation to "installed", the bytes the host read
// meanwhile as a multiple of the artifact's size, and the host's peak memory above what it held
// before the confirmation, in MiB and less the artifact's size (the goal: the artifact and at most
// 40 MB). Min, median and max over the runs, with the load average.
//
// The bytes read are the kernel's count for the host (rchar of /proc/PID/io): every byte its
// read(), pread() and their kin returned, through whatever layer. The download does not add to it:
// the HTTPS client receives with recv(), which the count leaves out. (read_bytes, the other figure
// there, counts only what came from the disk, and a staged build is read back from the page cache:
// it would show nothing.) The bench's requests on the host's standard input, a line every 10 ms,
// add about 10 KB a second.
//
//   build/bench/update/install_bench [--host PATH] [--sizes 16,64,128] [--runs 8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_install.h"
#include "scratch_run.h"
#include "support/fake_platform.h"
#include "support/test_files.h"
#include "support/test_releases.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zel::testing::Reply;

struct Figures {
  double seconds = 0;
  double reads = 0;     // bytes read / artifact size
  double peak_mib = 0;  // peak memory above the start
  double over_mib = 0;  // the same less the artifact
};

Figures install(const std::string& host, std::uint64_t size) {
  zel::testing::FakePlatform platform;
  zel::testing::TestReleases releases(platform);
  // The catalog's fixture program (its version data names 0.2.15), padded to the size.
  std::string artifact = zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program");
  if (artifact.size() > size) zel::bench::bench_failed("the fixture program is larger than the size");
  artifact += zel::testing::generated_bytes(artifact.size(), size - artifact.size());
  (void)releases.serve(std::move(artifact), 3, "0.2.15");
  platform.route_sign_in();
  zel::bench::HostInstall job(host, zel::bench::host_config(platform, releases,
                                                            platform.base_url() + "/corvane/stable-v3.json",
                                                            platform.base_url(), platform.ca_file()));
  const std::uint64_t rss_before = zel::bench::status_kib(job.pid(), "VmRSS");
  const std::uint64_t read_before = zel::bench::bytes_read(job.pid());
  const auto start = job.confirm();
  while (job.state() != "installed") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.reads = static_cast<double>(zel::bench::bytes_read(job.pid()) - read_before) / static_cast<double>(size);
  const std::uint64_t peak = zel::bench::status_kib(job.pid(), "VmHWM");
  figures.peak_mib = static_cast<double>(peak - std::min(rss_before, peak)) / 1024.0;
  figures.over_mib = figures.peak_mib - static_cast<double>(size) / (1024.0 * 1024.0);
  return figures;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void print(const char* name, std::vector<double> values, const char* unit) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  std::printf("  %-44s %9.3f %9.3f %9.3f %s\n", name, values.front(), median, values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  zel::bench::run_in_scratch("install_bench");
  std::string host = ZEL_CORE_HOST;
  std::vector<int> sizes{16, 64, 128};
  int runs = 8;
  const char* usage = "usage: install_bench [--host PATH] [--sizes 16,64,128] [--runs 8]";
  if ((argc - 1) % 2 != 0) zel::bench::bench_failed(usage);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--host") {
      host = argv[i + 1];
    } else if (option == "--sizes") {
      sizes.clear();
      std::stringstream items(argv[i + 1]);
      for (std::string item; std::getline(items, item, ',');) sizes.push_back(std::stoi(item));
    } else if (option == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      zel::bench::bench_failed(usage);
    }
  }
  std::printf("host %s, %d runs per size\n", host.c_str(), runs);
  for (const int mib : sizes) {
    const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
    std::vector<Figures> all;
    const double load_before = load_average();
    for (int run = 0; run < runs; ++run) all.push_back(install(host, size));
    const auto of = [&](double Figures::*field) {
      std::vector<double> values;
      for (const Figures& f : all) values.push_back(f.*field);
      return values;
    };
    std::printf("\n%d MiB, load average %.2f before, %.2f after          min    median       max\n", mib,
                load_before, load_average());
    print("confirm to installed", of(&Figures::seconds), "s");
    print("bytes read / artifact", of(&Figures::reads), "x   goal <= 2 (the build read twice)");
    print("host's peak memory above its start", of(&Figures::peak_mib), "MiB");
    print("the same less the artifact", of(&Figures::over_mib), "MiB goal <= 38 (40 MB)");
  }
  return 0;
}

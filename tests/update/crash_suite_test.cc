// Faults the launcher's install side where the user meets it: the update runtime starting over
// the managed root, then an install, an update, an update whose build fails its health check and
// is rolled back, an update whose health check is put off until the next start, a repair or a
// removal, each run whole through the runtime (feed, job, download, staging, settings backup,
// health step, journal settle) against a fake platform. At a mutating file call of the run the
// launcher is killed, loses power (what was not yet durable is undone on the disk), or sees the
// call fail with ENOSPC, EIO or EACCES and goes on.
//
// After each fault the user's verdict: the next start builds the runtime (not
// startupUnavailable); the files hold the build before or the one being installed, complete and
// matching its digests, and the accepted floor did not drop; Check files tells the truth about
// that build and Repair mends it; then a newer release installs with at most one staging folder
// left, Check files passes, Remove app succeeds and Install is offered again at once; the
// overlay's settings are untouched.
//
// By default one test per scenario runs it without a fault, then at one call per fault mode
// (each mode at another stage of the run) and with a power loss right after the run. With
// ZEL_CRASH_SWEEP=all one test per scenario and mode visits every call (./dev.sh crash-sweep);
// ZEL_CRASH_SWEEP=every:20 every twentieth; ZEL_CRASH_SWEEP=12,40 visits only those (to look
// into a violation). Each run forks; the test
// process holds no thread of its own when it does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <span>

#include "recovery/settings_samples.h"
#include "support/crash_harness.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update/accepted_sequence.h"
#include "update/install_files.h"
#include "update/launcher_world.h"

namespace zel::testing {
void PrintTo(FaultMode mode, std::ostream* out) { *out << fault_mode_name(mode); }
}  // namespace zel::testing

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using testing::CrashRun;
using testing::FaultMode;
using Script = FakeHealthLauncher::Script;

// What "current.json" may name after a fault: a release sequence, or none.
constexpr std::uint64_t kNoBuild = 0;

struct Scenario {
  std::string name;
  // The installed build the scenario starts from (none: an empty home) and whether its
  // executable is damaged.
  std::optional<std::uint64_t> installed;
  bool damaged = false;
  // The work's feed (the installed release, when nothing newer is out), health launch, and what
  // the user asks of the runtime once it started.
  std::optional<std::uint64_t> offered;
  Script health = Script::Passed;
  enum class Steps { Install, InstallRolledBack, InstallThenRestart, Repair, Uninstall } steps = Steps::Install;
  std::vector<std::uint64_t> allowed;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"install", std::nullopt, false, 3, Script::Passed, Scenario::Steps::Install, {kNoBuild, 3}},
    {"update", 3, false, 4, Script::Passed, Scenario::Steps::Install, {3, 4}},
    {"rollback", 3, false, 4, Script::OriginalFailed, Scenario::Steps::InstallRolledBack, {3, 4}},
    {"health_after_restart", 3, false, 4, Script::Deferred, Scenario::Steps::InstallThenRestart, {3, 4}},
    {"repair", 3, true, 3, Script::Passed, Scenario::Steps::Repair, {3}},
    {"uninstall", 3, false, 3, Script::Passed, Scenario::Steps::Uninstall, {kNoBuild, 3}},
};

// The release the user installs after each fault: newer than every build a scenario leaves.
constexpr std::uint64_t kNewer = 5;

// "power loss" → "power_loss", "ENOSPC" → "enospc": a test name's part.
std::string mode_tag(FaultMode mode) {
  std::string tag(zel::testing::fault_mode_name(mode));
  for (char& c : tag) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tag;
}

const char* sweep_request() {
  const char* value = std::getenv("ZEL_CRASH_SWEEP");
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The points ZEL_CRASH_SWEEP asks for: every one ("all"), every k-th ("every:k", for a quicker
// look over the whole run) or the listed ones.
std::vector<std::size_t> requested_points(std::string_view request, std::size_t calls) {
  std::vector<std::size_t> points;
  std::size_t stride = request == "all" ? 1 : 0;
  if (request.starts_with("every:")) stride = std::strtoul(std::string(request.substr(6)).c_str(), nullptr, 10);
  if (stride > 0) {
    for (std::size_t n = stride; n <= calls; n += stride) points.push_back(n);
    return points;
  }
  const std::string text(request);
  for (const char* at = text.c_str(); *at != '\0';) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(at, &end, 10);
    if (end == at) break;
    if (n >= 1 && n <= calls) points.push_back(n);
    at = *end == ',' ? end + 1 : end;
  }
  return points;
}

// The sample's point for a mode: the modes fall at a tenth, three tenths, ... of the run, so that
// together they meet the run's stages from start-up to the settle.
std::size_t sampled_point(std::size_t calls, FaultMode mode) {
  const std::size_t tenths = 2 * static_cast<std::size_t>(mode) + 1;
  return std::max<std::size_t>(1, calls * tenths / 10);
}

std::string without(std::string text, const std::string& part) {
  for (std::size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

std::optional<nlohmann::json> json_file(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  auto parsed = nlohmann::json::parse(zel::testing::read_file(path), nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json("unreadable");
  return parsed;
}

// The root's records as the fault left them, in a line: where to start looking when the user
// cannot go on.
std::string root_state(const fs::path& root) {
  std::error_code error;
  if (!fs::exists(root, error)) return "no root";
  std::string text;
  if (auto t = json_file(root / "managed-install.v1.json"); t && t->is_object()) {
    const auto sequence = [](const nlohmann::json& identity) {
      return identity.contains("releaseSequence") ? identity["releaseSequence"].dump() : std::string("?");
    };
    text += "transaction " + t->value("phase", std::string("?"));
    if (t->contains("purpose")) text += "/" + (*t)["purpose"].get<std::string>();
    text += " of " + sequence((*t)["candidate"]);
    const auto& previous = (*t)["previous"];
    text += " over " + (previous.value("state", std::string()) == "installed" ? sequence(previous["identity"])
                                                                                : std::string("none"));
  } else {
    text += t ? "transaction unreadable" : "no transaction";
  }
  if (auto pointer = json_file(root / "current.json")) {
    text += ", current.json " + (pointer->is_object() ? (*pointer)["releaseSequence"].dump() : "unreadable");
  } else {
    text += ", no current.json";
  }
  if (auto repair = json_file(root / "managed-repair.v1.json")) {
    const bool completed = repair->is_object() && (*repair)["completed"] == true;
    text += completed ? ", repair intent completed" : ", repair intent";
  }
  if (auto journal = json_file(root / "update-journal.v1.json"); journal && journal->is_object())
    text += ", journal " + journal->value("state", std::string("?")) + " " + (*journal)["releaseSequence"].dump();
  std::size_t staging = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "staging", error)) ++staging;
  text += ", " + std::to_string(staging) + " in staging, versions:";
  for (const auto& entry : fs::directory_iterator(root / "versions", error)) {
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& file : fs::directory_iterator(entry.path(), error)) ++files;
    text += " " + entry.path().filename().string().substr(0, entry.path().filename().string().find('-')) + "(" +
            std::to_string(files) + " files)";
  }
  return text;
}

struct Tally {
  std::size_t points = 0;
  std::size_t violations = 0;
};

class CrashSweep : public ::testing::Test {
 protected:
  CrashSweep() {
    shelf.add(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_next"), 4, "0.2.16");
    shelf.add(zel::testing::read_file(fs::path(ZEL_UPDATE_FIXTURES) / "program_later"), kNewer, "0.2.17");
    options.scratch = home.root() / "power-loss";
  }

  // An empty data folder but for the overlay's settings.
  void reset_home() {
    fs::remove_all(home.data());
    fs::create_directories(home.data() / "Corvane");
    ::chmod((home.data() / "Corvane").c_str(), 0700);
    zel::testing::write_file(home.data() / "Corvane" / "settings.json", settings);
    ::chmod((home.data() / "Corvane" / "settings.json").c_str(), 0600);
  }

  fs::path executable_of(std::uint64_t sequence) {
    const auto& manifest = shelf.at(sequence).manifest;
    return root / "versions" / (std::to_string(sequence) + "-" + manifest.artifact.sha256) / "corvane-overlay.exe";
  }

  // The scenario's starting state, made as a user would make it; the floor it leaves.
  std::uint64_t prepare(const Scenario& scenario) {
    reset_home();
    std::uint64_t floor = 0;
    if (scenario.installed) {
      LauncherWorld world(shelf, *scenario.installed, updates, home.data());
      if (!world.start(os::LinuxFileSystem::instance())) throw std::runtime_error("preparation: no runtime");
      if (auto problem = world.install_offered(*scenario.installed); !problem.empty())
        throw std::runtime_error("preparation: " + problem);
      auto read = accepted_sequence_unreadable(world.runtime().context()->handle());
      if (!read) throw std::runtime_error("preparation: " + outcome_text(read.error()));
      floor = *read;
      world.stop();
    }
    if (scenario.damaged) {
      std::fstream file(executable_of(*scenario.installed), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x5a');
    }
    return floor;
  }

  // The scenario's work, in the child: the launcher starts over the root and does what the user
  // asked of it. True when that came out as the scenario expects; otherwise the reason goes to
  // the parent.
  bool work(const Scenario& scenario, os::FileSystem& layer) {
    const auto failed = [](const std::string& why) {
      zel::testing::note_to_parent(why);
      return false;
    };
    LauncherWorld world(shelf, scenario.offered, updates, home.data());
    if (!world.start(layer, scenario.health)) return failed("the start was startupUnavailable");
    StepProblem problem;
    switch (scenario.steps) {
      case Scenario::Steps::Install:
        problem = world.install_offered(*scenario.offered);
        break;
      case Scenario::Steps::InstallRolledBack: {
        (void)world.install_offered(*scenario.offered);  // its build fails the health check
        const auto kept = shelf.at(*scenario.installed).manifest.version;
        if (world.installed_version() != kept) problem = "the build before the update was not kept";
        break;
      }
      case Scenario::Steps::InstallThenRestart: {
        (void)world.install_offered(*scenario.offered);  // the health check is put off
        if (!world.stop()) return failed("the exit after the put-off health check was not clean");
        LauncherWorld next(shelf, scenario.offered, updates, home.data());
        if (!next.start(layer)) return failed("the start after the put-off health check was startupUnavailable");
        problem = next.finish_confirmed();
        if (problem.empty() && next.installed_version() != shelf.at(*scenario.offered).manifest.version)
          problem = "the update was not installed after the restart";
        if (!next.stop() && problem.empty()) problem = "the exit was not clean";
        return problem.empty() || failed(problem);
      }
      case Scenario::Steps::Repair:
        // The runtime's task reads the feed as soon as the launcher started; then the user acts.
        if (!world.runtime().task_pass()) return failed("the runtime's task ended");
        problem = world.repair();
        break;
      case Scenario::Steps::Uninstall:
        if (!world.runtime().task_pass()) return failed("the runtime's task ended");
        problem = world.uninstall();
        break;
    }
    if (!world.stop() && problem.empty()) problem = "the exit was not clean";
    return problem.empty() || failed(problem);
  }

  // What a user finds after the fault; empty when everything works.
  std::vector<std::string> judge(const Scenario& scenario, std::uint64_t floor_before) {
    std::vector<std::string> problems;
    LauncherWorld world(shelf, kNewer, updates, home.data());
    if (!world.start(os::LinuxFileSystem::instance())) {
      problems.push_back("the next start is startupUnavailable");
      return problems;
    }
    const auto& context = *world.runtime().context();
    auto pointer = current_pointer_read(*context.store());
    // Only a repair that never reached its rename may leave the damage it was to mend: the
    // executable is then not its release's artifact.
    bool unrepaired = false;
    if (!pointer) {
      problems.push_back("current.json is unreadable");
    } else {
      const std::uint64_t named = *pointer ? (*pointer)->release_sequence : kNoBuild;
      if (std::find(scenario.allowed.begin(), scenario.allowed.end(), named) == scenario.allowed.end())
        problems.push_back("current.json names build " + std::to_string(named));
      unrepaired = scenario.damaged && *pointer &&
                   zel::testing::read_file(executable_of((*pointer)->release_sequence)) !=
                       shelf.at((*pointer)->release_sequence).bytes;
      if (*pointer && !unrepaired && !installed_build_load(context, **pointer))
        problems.push_back("the build current.json names is incomplete or does not match its digests");
    }
    const auto floor = accepted_sequence_unreadable(context.handle());
    if (!floor || *floor < floor_before) problems.push_back("the accepted floor dropped or became unreadable");

    // The build the fault left, once the runtime's task read the feed as it does at every start
    // (and the job that pass took up, if any, ended as the user watched it): Check files tells
    // the truth about it and Repair mends it.
    if (auto problem = world.finish_confirmed(); !problem.empty())
      problems.push_back("at the start's first pass: " + problem);
    if (pointer && *pointer) {
      const std::string left = (*pointer)->version;
      if (auto problem = world.verify(left, unrepaired ? "repairRequired" : "verified"); !problem.empty())
        problems.push_back(problem + " for the build left");
      if (auto problem = world.repair(); !problem.empty()) problems.push_back(problem + " for the build left");
    }

    const std::string newer = shelf.at(kNewer).manifest.version;
    if (auto problem = world.install_offered(kNewer); !problem.empty()) {
      problems.push_back("installing " + newer + ": " + problem);
    } else {
      std::size_t staging = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "staging")) ++staging;
      if (staging > 1) problems.push_back(std::to_string(staging) + " staging folders are left after an install");
      if (auto problem = world.verify(newer); !problem.empty()) problems.push_back(problem);
    }
    if (auto problem = world.uninstall(); !problem.empty()) problems.push_back(problem);
    world.stop();
    if (zel::testing::read_file(home.data() / "Corvane" / "settings.json") != settings)
      problems.push_back("the overlay's settings changed");
    return problems;
  }

  // One scenario without a fault, then at each of `points` in each of `modes` (a point 0 in power
  // loss: the cut right after the run). Every violation is a test failure naming the scenario,
  // the mode, the call, the root's records after the fault and what the user met.
  void sweep(const Scenario& scenario, std::span<const FaultMode> modes,
             const std::function<std::vector<std::size_t>(std::size_t calls, FaultMode)>& points_of) {
    const zel::testing::CrashWork run = [&](os::FileSystem& layer) { return work(scenario, layer); };
    const std::string base = home.root().native();

    const std::uint64_t floor_before = prepare(scenario);
    options.trace = true;
    const auto clean = zel::testing::run_with_fault({FaultMode::Kill, 0}, run, options);
    options.trace = false;
    ASSERT_TRUE(clean.problem.empty()) << clean.problem;
    ASSERT_NE(clean.outcome, CrashRun::Hung) << scenario.name << ": the run without a fault hung";
    ASSERT_EQ(clean.trace.size(), clean.mutating_calls);
    const std::size_t calls = clean.mutating_calls;
    const std::string clean_state = root_state(root);
    std::vector<std::string> found;
    if (clean.outcome != CrashRun::Completed)
      found.push_back("the run did not do what was asked: " + (clean.notes.empty() ? "it failed" : clean.notes[0]));
    for (auto& problem : judge(scenario, floor_before)) found.push_back(std::move(problem));
    report(scenario, "without a fault", clean_state, found);

    for (const FaultMode mode : modes) {
      Tally tally;
      for (const std::size_t n : points_of(calls, mode)) {
        prepare(scenario);
        const auto faulted = zel::testing::run_with_fault({mode, n}, run, options);
        ASSERT_TRUE(faulted.problem.empty()) << scenario.name << " at call " << n << ": " << faulted.problem;
        const std::string where = n == 0 ? "right after the run"
                                         : "call " + std::to_string(n) + " (" + without(clean.trace[n - 1], base) + ")";
        const std::string state = root_state(root);
        std::vector<std::string> problems;
        if (faulted.outcome == CrashRun::Hung) problems.push_back("the run hung");
        for (auto& problem : judge(scenario, floor_before)) problems.push_back(std::move(problem));
        ++tally.points;
        if (!problems.empty()) ++tally.violations;
        report(scenario, std::string(zel::testing::fault_mode_name(mode)) + " at " + where, state, problems);
      }
      std::cout << "[ sweep    ] " << scenario.name << " / " << zel::testing::fault_mode_name(mode) << ": "
                << tally.points << " points of " << calls << " calls, " << tally.violations << " violations"
                << std::endl;
    }
  }

  void report(const Scenario& scenario, const std::string& where, const std::string& state,
              const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    std::string text;
    for (const auto& problem : problems) text += "\n    " + problem;
    ADD_FAILURE() << scenario.name << ", " << where << "\n    after it: " << state << text;
  }

  zel::testing::TempHome home;
  const fs::path updates = home.data() / "gg.corvane.launcher" / "updates";
  const fs::path root = updates / "corvane-overlay";
  const std::string settings = recovery::samples::settings().dump();
  ReleaseShelf shelf;
  zel::testing::FaultOptions options;
};

class CrashSample : public CrashSweep, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CrashSample, UserCanGoOnAfterAFaultInEveryMode) {
  if (sweep_request()) GTEST_SKIP() << "ZEL_CRASH_SWEEP runs the whole sweep instead";
  sweep(GetParam(), zel::testing::kAllFaultModes, [](std::size_t calls, FaultMode mode) {
    std::vector<std::size_t> points{sampled_point(calls, mode)};
    if (mode == FaultMode::PowerLoss) points.push_back(0);
    return points;
  });
}

class CrashWholeSweep : public CrashSweep, public ::testing::WithParamInterface<std::tuple<Scenario, FaultMode>> {};

TEST_P(CrashWholeSweep, UserCanGoOnAfterEveryFault) {
  const char* request = sweep_request();
  if (!request) GTEST_SKIP() << "set ZEL_CRASH_SWEEP=all (./dev.sh crash-sweep)";
  const auto& [scenario, mode] = GetParam();
  sweep(scenario, std::span(&mode, 1), [request](std::size_t calls, FaultMode mode) {
    std::vector<std::size_t> points = requested_points(request, calls);
    if (mode == FaultMode::PowerLoss && std::string_view(request) == "all") points.push_back(0);
    return points;
  });
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Runtime, CrashSample, ::testing::ValuesIn(kScenarios), scenario_name);
INSTANTIATE_TEST_SUITE_P(Runtime, CrashWholeSweep,
                         ::testing::Combine(::testing::ValuesIn(kScenarios),
                                            ::testing::ValuesIn(zel::testing::kAllFaultModes)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + mode_tag(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zel::update

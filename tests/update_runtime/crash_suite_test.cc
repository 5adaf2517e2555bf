// Faults the launcher's install side where the user meets it: the update runtime starting over
// the managed root, then an install, an update, an update whose build fails its health check and
// is rolled back, an update whose health check is put off until the next start, a repair (of a
// damaged executable, or of a damaged release record that the start's mending meets first) or a
// removal, each run whole through the runtime (feed, job, download, staging, settings backup,
// health step, journal settle) against a fake platform. At a mutating file call of the run the
// launcher is killed, loses power (what was not yet durable is undone on the disk), sees the
// call fail with ENOSPC, EIO or EACCES and goes on, sees it fail with EIO and loses power once the
// run ended, or is shut down in order (as a termination signal ends it: the runtime's orderly
// stop, no install at exit).
//
// After each fault the user's verdict: every record the fault left reads whole, before anything
// mends it; the next start builds the runtime (not startupUnavailable); the files hold the build
// before or the one being installed, complete and matching its digests, and the accepted floor did
// not drop; a run that told the user it was done left the scenario's end state, power cut or not;
// a build that failed its health check is rolled back once the start judged the state, never
// kept; Check files tells the truth about that build and Repair mends it; where the fault undid
// the scenario's work, the user does it again in a new session and it works (a second repair of a
// build damaged again included); then a newer release installs with at most one staging folder
// left, Check files passes, Remove app succeeds and Install is offered again at once; the
// overlay's settings are untouched.
//
// By default one test per scenario runs it without a fault, then at one call per fault mode
// (each mode at another stage of the run), at the calls that end the run's last record write (a
// kill at its write, an error then a power cut at its flush) and with a power loss right after
// the run; the update that is rolled back also meets a fault of the file layer that passes (out
// of descriptors, an I/O error) as its rollback looks at the build it returns to. With
// ZEL_CRASH_SWEEP=all one test per scenario and mode visits every call (./dev.sh crash-sweep);
// ZEL_CRASH_SWEEP=every:20 every twentieth; ZEL_CRASH_SWEEP=12,40 visits only those (to look
// into a violation). Each run forks; the test process holds no thread of its own when it does.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "update_runtime/launcher_world.h"
#include "update_runtime/return_target_fault.h"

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
  // The installed build the scenario starts from (none: an empty home) and what of it is damaged
  // (a release record damaged holds kGarbage).
  std::optional<std::uint64_t> installed;
  enum class Damage { None, Executable, ReleaseRecord } damaged = Damage::None;
  // The work's feed (the installed release, when nothing newer is out), health launch, and what
  // the user asks of the runtime once it started.
  std::optional<std::uint64_t> offered;
  Script health = Script::Passed;
  enum class Steps { Install, InstallRolledBack, InstallThenRestart, Repair, Uninstall } steps = Steps::Install;
  // What "current.json" may name after a fault, and what it names once the work was done.
  std::vector<std::uint64_t> allowed;
  std::uint64_t end = kNoBuild;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"install", std::nullopt, Scenario::Damage::None, 3, Script::Passed, Scenario::Steps::Install, {kNoBuild, 3}, 3},
    {"update", 3, Scenario::Damage::None, 4, Script::Passed, Scenario::Steps::Install, {3, 4}, 4},
    {"rollback", 3, Scenario::Damage::None, 4, Script::OriginalFailed, Scenario::Steps::InstallRolledBack, {3, 4}, 3},
    {"health_after_restart", 3, Scenario::Damage::None, 4, Script::Deferred, Scenario::Steps::InstallThenRestart, {3, 4}, 4},
    {"repair", 3, Scenario::Damage::Executable, 3, Script::Passed, Scenario::Steps::Repair, {3}, 3},
    // The start's mending meets the damaged record before the user's repair does.
    {"repair_release_record", 3, Scenario::Damage::ReleaseRecord, 3, Script::Passed, Scenario::Steps::Repair, {3}, 3},
    {"uninstall", 3, Scenario::Damage::None, 3, Script::Passed, Scenario::Steps::Uninstall, {kNoBuild, 3}, kNoBuild},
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

// The sample's point for a mode: the kill, the power loss and the plain errors fall at a tenth,
// three tenths, ... of the run, so that together they meet the run's stages from start-up to the
// settle; the shutdown falls at the middle. An error followed by a power cut falls on the flush
// of the root folder after the run's last change of "current.json" (else on the root's last
// flush): the flush whose failure must not pass for a durable write.
std::size_t sampled_point(const std::vector<std::string>& trace, FaultMode mode, const std::string& root) {
  const std::size_t calls = trace.size();
  if (mode == FaultMode::Shutdown) return std::max<std::size_t>(1, calls / 2);
  // A power loss where the entries go first falls on the run's last flush of a record's file in the
  // root: after that record's rename, its bytes are durable only if they were synced before it.
  if (mode == FaultMode::JournaledPowerLoss) {
    const std::string prefix = "fsync " + root + "/";
    for (std::size_t n = calls; n >= 1; --n)
      if (trace[n - 1].starts_with(prefix) && trace[n - 1].find('/', prefix.size()) == std::string::npos) return n;
    return std::max<std::size_t>(1, calls / 2);
  }
  if (mode == FaultMode::IoThenPowerLoss) {
    const std::string pointer = root + "/current.json";
    std::size_t changed = 0;
    for (std::size_t n = 1; n <= calls; ++n)
      if (trace[n - 1].ends_with(" " + pointer) && !trace[n - 1].starts_with("open")) changed = n;
    std::size_t last_flush = 0;
    for (std::size_t n = 1; n <= calls; ++n) {
      if (trace[n - 1] != "fsync " + root) continue;
      if (changed != 0 && n > changed) return n;
      last_flush = n;
    }
    if (last_flush != 0) return last_flush;
  }
  const std::size_t tenths = 2 * static_cast<std::size_t>(mode) + 1;
  return std::max<std::size_t>(1, std::min(calls, calls * tenths / 10));
}

// An error followed by a power cut falls again on the flushes of the versions and the staging
// folder after a build first moved in: a move whose flush failed on either side must not be built
// on by a later try that finds the build already in place.
std::vector<std::size_t> moved_in_flushes(const std::vector<std::string>& trace, const std::string& root) {
  const std::string versions = root + "/versions";
  std::vector<std::size_t> flushes;
  for (const std::string& folder : {versions, root + "/staging"}) {
    bool moved = false;
    for (std::size_t n = 1; n <= trace.size(); ++n) {
      const std::string& call = trace[n - 1];
      if (call.starts_with("rename ") && call.find(" -> " + versions + "/") != std::string::npos) moved = true;
      if (moved && call == "fsync " + folder) {
        flushes.push_back(n);
        break;
      }
    }
  }
  return flushes;
}

// The last write and the last flush of a file that lies in the root itself: the end of the run's
// last record written there (or of its temporary). A kill at that write must not leave the record
// torn, as a record written in place would be; an error there then a power cut must not leave it
// emptied, as a record renamed into place after its failed flush was let pass would be.
struct RecordPoints {
  std::size_t write = 0;
  std::size_t flush = 0;
};

RecordPoints last_record_points(const std::vector<std::string>& trace, const std::string& root) {
  RecordPoints points;
  const auto in_root = [&root](const std::string& call, std::string_view kind) {
    const std::string prefix = std::string(kind) + " " + root + "/";
    return call.starts_with(prefix) && call.find('/', prefix.size()) == std::string::npos;
  };
  for (std::size_t n = 1; n <= trace.size(); ++n) {
    if (in_root(trace[n - 1], "write")) points.write = n;
    if (in_root(trace[n - 1], "fsync")) points.flush = n;
  }
  return points;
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

// What a scenario that damages a release record writes in its place before the run.
constexpr std::string_view kGarbage = "\x89garbage";

// The launcher's records in the root and in each version folder, as the fault left them and
// before anything mends them: each one there reads whole, as it was before the run (the damage a
// scenario made included) or as the run wrote it. A record found torn or emptied is what was synced before the fault not surviving it,
// whatever the next start makes of it.
std::vector<std::string> torn_records(const fs::path& root) {
  std::vector<std::string> problems;
  std::error_code error;
  std::vector<fs::path> folders{root};
  for (const auto& entry : fs::directory_iterator(root / "versions", error)) folders.push_back(entry.path());
  for (const fs::path& folder : folders) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().extension() != ".json" || !entry.is_regular_file(error)) continue;
      const std::string bytes = zel::testing::read_file(entry.path());
      if (nlohmann::json::accept(bytes) || bytes == kGarbage) continue;
      problems.push_back(fs::relative(entry.path(), root).string() + " is torn (" + std::to_string(bytes.size()) +
                         " bytes)");
    }
  }
  return problems;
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

  fs::path release_record_of(std::uint64_t sequence) { return executable_of(sequence).parent_path() / "release.json"; }

  void damage(const Scenario& scenario, std::uint64_t sequence) {
    if (scenario.damaged == Scenario::Damage::ReleaseRecord) {
      zel::testing::write_file(release_record_of(sequence), std::string(kGarbage), 0600);
      return;
    }
    std::fstream file(executable_of(sequence), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }

  // Whether the damage the scenario made is still there in that build.
  bool still_damaged(const Scenario& scenario, std::uint64_t sequence) {
    switch (scenario.damaged) {
      case Scenario::Damage::None:
        return false;
      case Scenario::Damage::Executable:
        return zel::testing::read_file(executable_of(sequence)) != shelf.at(sequence).bytes;
      case Scenario::Damage::ReleaseRecord:
        return zel::testing::read_file(release_record_of(sequence)) == kGarbage;
    }
    return false;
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
      auto read = accepted_floor_read(world.runtime().context()->handle());
      if (!read) throw std::runtime_error("preparation: " + outcome_text(read.error()));
      floor = *read;
      world.stop();
    }
    if (scenario.damaged != Scenario::Damage::None) damage(scenario, *scenario.installed);
    return floor;
  }

  // The scenario's work: the launcher starts over the root and does what the user asked of it.
  // Empty when that came out as the scenario expects, else what went wrong. In the fault's child
  // a termination signal's orderly stop is the runtime's of the session under way.
  StepProblem work(const Scenario& scenario, os::FileSystem& layer) {
    LauncherWorld world(shelf, scenario.offered, updates, home.data());
    if (!world.start(layer, scenario.health)) return "the start was startupUnavailable";
    zel::testing::on_orderly_stop([&world] { (void)world.runtime().prepare_exit(); });
    const auto exit = [&world](StepProblem problem) {
      zel::testing::on_orderly_stop(nullptr);
      if (!world.stop() && problem.empty()) problem = "the exit was not clean";
      return problem;
    };
    switch (scenario.steps) {
      case Scenario::Steps::Install:
        return exit(world.install_offered(*scenario.offered));
      case Scenario::Steps::InstallRolledBack: {
        (void)world.install_offered(*scenario.offered);  // its build fails the health check
        const auto kept = shelf.at(*scenario.installed).manifest.version;
        return exit(world.installed_version() != kept ? "the build before the update was not kept" : "");
      }
      case Scenario::Steps::InstallThenRestart: {
        (void)world.install_offered(*scenario.offered);  // the health check is put off
        if (!exit("").empty()) return "the exit after the put-off health check was not clean";
        LauncherWorld next(shelf, scenario.offered, updates, home.data());
        if (!next.start(layer)) return "the start after the put-off health check was startupUnavailable";
        zel::testing::on_orderly_stop([&next] { (void)next.runtime().prepare_exit(); });
        StepProblem problem = next.finish_confirmed();
        if (problem.empty() && next.installed_version() != shelf.at(*scenario.offered).manifest.version)
          problem = "the update was not installed after the restart";
        zel::testing::on_orderly_stop(nullptr);
        if (!next.stop() && problem.empty()) problem = "the exit was not clean";
        return problem;
      }
      case Scenario::Steps::Repair:
        // The runtime's task reads the feed as soon as the launcher started; then the user acts.
        if (!world.runtime().task_pass()) return exit("the runtime's task ended");
        return exit(world.repair());
      case Scenario::Steps::Uninstall:
        if (!world.runtime().task_pass()) return exit("the runtime's task ended");
        return exit(world.uninstall());
    }
    return exit("no steps");
  }

  // The build current.json names, kNoBuild for none; none when it cannot be read.
  std::optional<std::uint64_t> named_build() {
    auto pointer = json_file(root / "current.json");
    if (!pointer) return kNoBuild;
    if (!pointer->is_object() || !(*pointer)["releaseSequence"].is_number_unsigned()) return std::nullopt;
    return (*pointer)["releaseSequence"].get<std::uint64_t>();
  }

  // What a user finds after the fault; empty when everything works. `completed`: the run told
  // the user it was done, so its end state must be there, a power cut after it or not.
  std::vector<std::string> judge(const Scenario& scenario, std::uint64_t floor_before, bool completed) {
    std::vector<std::string> problems;
    // The restart meets the feed the run met, and a build that failed its health check fails it
    // again (one whose check was put off is checked now); a newer release comes out later.
    LauncherWorld world(shelf, scenario.offered, updates, home.data());
    const Script health = scenario.health == Script::OriginalFailed ? scenario.health : Script::Passed;
    if (!world.start(os::LinuxFileSystem::instance(), health)) {
      problems.push_back("the next start is startupUnavailable");
      return problems;
    }
    const auto& context = *world.runtime().context();
    auto pointer = current_pointer_read(*context.store());
    // Only a repair that never reached its rename may leave the damage it was to mend.
    bool unrepaired = false;
    if (!pointer) {
      problems.push_back("current.json is unreadable");
    } else {
      const std::uint64_t named = *pointer ? (*pointer)->release_sequence : kNoBuild;
      if (std::find(scenario.allowed.begin(), scenario.allowed.end(), named) == scenario.allowed.end())
        problems.push_back("current.json names build " + std::to_string(named));
      unrepaired = *pointer && still_damaged(scenario, (*pointer)->release_sequence);
      if (completed && unrepaired) problems.push_back("the repair was done, yet the damage is back");
      if (*pointer && !unrepaired && !installed_build_load(context, **pointer))
        problems.push_back("the build current.json names is incomplete or does not match its digests");
    }
    const auto floor = accepted_floor_read(context.handle());
    if (!floor || *floor < floor_before) problems.push_back("the accepted floor dropped or became unreadable");

    // The build the fault left, once the runtime's task read the feed as it does at every start
    // (and the job that pass took up, if any, ended as the user watched it): Check files tells
    // the truth about it and Repair mends it.
    // That pass may finish what the run had confirmed, so the build judged is the one current
    // after it.
    if (auto problem = world.finish_confirmed(); !problem.empty())
      problems.push_back("at the start's first pass: " + problem);
    const auto after_pass = current_pointer_read(*context.store());
    // What the user finds once the start judged the state: a run they were told was done left
    // its end state.
    const std::uint64_t shown = after_pass && *after_pass ? (*after_pass)->release_sequence : kNoBuild;
    if (completed && after_pass && shown != scenario.end)
      problems.push_back("the run was done, yet the start shows build " + std::to_string(shown) + " instead of " +
                         std::to_string(scenario.end));
    // A build that failed its health check is rolled back, whatever the fault: a fault that passes
    // may delay the rollback, never turn it into keeping that build.
    if (scenario.health == Script::OriginalFailed && after_pass && shown == scenario.offered)
      problems.push_back("build " + std::to_string(shown) + " failed its health check and was kept, not rolled back");
    if (after_pass && *after_pass) {
      const bool same = pointer && *pointer && (*pointer)->release_sequence == (*after_pass)->release_sequence;
      const std::string left = (*after_pass)->version;
      if (auto problem = world.verify(left, unrepaired && same ? "repairRequired" : "verified"); !problem.empty())
        problems.push_back(problem + " for the build left");
      if (auto problem = world.repair(); !problem.empty()) problems.push_back(problem + " for the build left");
    }
    if (!world.stop()) problems.push_back("the exit after checking the build left was not clean");

    // Where the fault undid the scenario's work, the user does it again in a new session (a
    // build damaged again is repaired again).
    const std::uint64_t before_work = scenario.installed.value_or(kNoBuild);
    if (const auto named = named_build(); named && *named == before_work) {
      if (scenario.damaged != Scenario::Damage::None) damage(scenario, before_work);
      if (auto problem = work(scenario, os::LinuxFileSystem::instance()); !problem.empty())
        problems.push_back("doing it again: " + problem);
    }

    LauncherWorld later(shelf, kNewer, updates, home.data());
    if (!later.start(os::LinuxFileSystem::instance())) {
      problems.push_back("the start after doing it again is startupUnavailable");
      return problems;
    }
    const std::string newer = shelf.at(kNewer).manifest.version;
    if (auto problem = later.install_offered(kNewer); !problem.empty()) {
      problems.push_back("installing " + newer + ": " + problem);
    } else {
      std::size_t staging = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "staging")) ++staging;
      if (staging > 1) problems.push_back(std::to_string(staging) + " staging folders are left after an install");
      if (auto problem = later.verify(newer); !problem.empty()) problems.push_back(problem);
    }
    if (auto problem = later.uninstall(); !problem.empty()) problems.push_back(problem);
    later.stop();
    if (zel::testing::read_file(home.data() / "Corvane" / "settings.json") != settings)
      problems.push_back("the overlay's settings changed");
    return problems;
  }

  // One scenario without a fault, then at each of `points` in each of `modes` (a point 0 in power
  // loss: the cut right after the run). Every violation is a test failure naming the scenario,
  // the mode, the call, the root's records after the fault and what the user met.
  void sweep(const Scenario& scenario, std::span<const FaultMode> modes,
             const std::function<std::vector<std::size_t>(const std::vector<std::string>& trace, FaultMode)>&
                 points_of) {
    const zel::testing::CrashWork run = [&](os::FileSystem& layer) {
      const StepProblem problem = work(scenario, layer);
      if (!problem.empty()) zel::testing::note_to_parent(problem);
      return problem.empty();
    };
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
    std::vector<std::string> found = torn_records(root);
    if (clean.outcome != CrashRun::Completed)
      found.push_back("the run did not do what was asked: " + (clean.notes.empty() ? "it failed" : clean.notes[0]));
    for (auto& problem : judge(scenario, floor_before, clean.outcome == CrashRun::Completed))
      found.push_back(std::move(problem));
    report(scenario, "without a fault", clean_state, found);

    for (const FaultMode mode : modes) {
      Tally tally;
      for (const std::size_t n : points_of(clean.trace, mode)) {
        prepare(scenario);
        const auto faulted = zel::testing::run_with_fault({mode, n}, run, options);
        ASSERT_TRUE(faulted.problem.empty()) << scenario.name << " at call " << n << ": " << faulted.problem;
        const std::string where = n == 0 ? "right after the run"
                                         : "call " + std::to_string(n) + " (" + without(clean.trace[n - 1], base) + ")";
        const std::string state = root_state(root);
        std::vector<std::string> problems = torn_records(root);
        if (faulted.outcome == CrashRun::Hung) problems.push_back("the run hung");
        for (auto& problem : judge(scenario, floor_before, faulted.outcome == CrashRun::Completed))
          problems.push_back(std::move(problem));
        ++tally.points;
        if (!problems.empty()) ++tally.violations;
        report(scenario, std::string(zel::testing::fault_mode_name(mode)) + " at " + where, state, problems);
      }
      std::cout << "[ sweep    ] " << scenario.name << " / " << zel::testing::fault_mode_name(mode) << ": "
                << tally.points << " points of " << calls << " calls, " << tally.violations << " violations"
                << std::endl;
    }
  }

  // The rollback's look at the build it returns to meets a fault of the file layer that passes:
  // one call fails once, in the work's own layer over the harness's, which injects nothing.
  void passing_fault_on_return_target(const Scenario& scenario, Spot spot, int error, const char* name) {
    const std::uint64_t floor_before = prepare(scenario);
    const std::string folder =
        std::to_string(*scenario.installed) + "-" + shelf.at(*scenario.installed).manifest.artifact.sha256;
    const zel::testing::CrashWork run = [&](os::FileSystem& layer) {
      FaultOnReturnTarget fault(root, folder, spot, error, layer);
      const StepProblem problem = work(scenario, fault);
      if (!fault.done) zel::testing::note_to_parent("the fault never came");
      if (!problem.empty()) zel::testing::note_to_parent(problem);
      return problem.empty();
    };
    const auto faulted = zel::testing::run_with_fault({FaultMode::Kill, 0}, run, options);
    ASSERT_TRUE(faulted.problem.empty()) << scenario.name << ": " << faulted.problem;
    ASSERT_TRUE(std::ranges::find(faulted.notes, "the fault never came") == faulted.notes.end()) << name;
    const std::string state = root_state(root);
    std::vector<std::string> problems;
    if (faulted.outcome == CrashRun::Hung) problems.push_back("the run hung");
    for (auto& problem : judge(scenario, floor_before, faulted.outcome == CrashRun::Completed))
      problems.push_back(std::move(problem));
    report(scenario, name, state, problems);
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
  sweep(GetParam(), zel::testing::kAllFaultModes, [this](const std::vector<std::string>& trace, FaultMode mode) {
    std::vector<std::size_t> points{sampled_point(trace, mode, root.native())};
    const auto also = [&points](std::size_t n) {
      if (n != 0 && std::find(points.begin(), points.end(), n) == points.end()) points.push_back(n);
    };
    const RecordPoints record = last_record_points(trace, root.native());
    if (mode == FaultMode::Kill) also(record.write);
    if (mode == FaultMode::PowerLoss) points.push_back(0);
    if (mode == FaultMode::IoThenPowerLoss) {
      for (const std::size_t flush : moved_in_flushes(trace, root.native())) also(flush);
      also(record.flush);
    }
    return points;
  });
  if (GetParam().health == Script::OriginalFailed) {
    passing_fault_on_return_target(GetParam(), Spot::Folder, EMFILE,
                                   "out of descriptors as the rollback opens the build it returns to");
    passing_fault_on_return_target(GetParam(), Spot::RecordRead, EIO,
                                   "an I/O error as the rollback reads the release record it returns to");
  }
}

class CrashWholeSweep : public CrashSweep, public ::testing::WithParamInterface<std::tuple<Scenario, FaultMode>> {};

TEST_P(CrashWholeSweep, UserCanGoOnAfterEveryFault) {
  const char* request = sweep_request();
  if (!request) GTEST_SKIP() << "set ZEL_CRASH_SWEEP=all (./dev.sh crash-sweep)";
  const auto& [scenario, mode] = GetParam();
  sweep(scenario, std::span(&mode, 1), [request](const std::vector<std::string>& trace, FaultMode mode) {
    std::vector<std::size_t> points = requested_points(request, trace.size());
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

// Damage the launcher did not cause, generated from the root's own table: every entry the
// launcher makes in the managed root (catalog::root_table(), so that a new entry is covered as
// soon as it joins the table), every kind of damage a disk, a cleaner or the user leaves, and the
// moment it comes: while the launcher is stopped (met at the next start), between two steps of an
// update job (whatever the job comes to, met at the next start), or while the launcher runs (met
// by the user's next command in the same session). The oracle is the user's (damage_world.h):
// the launcher opens the root again, at the next start or within the session; Check files tells the truth, Reinstall mends, Remove app and Install work, the floor
// never goes down, and what a link or a second name led to outside the root keeps its bytes and
// its mode. Then the next start is an ordinary one.
//
// By default each row of the table takes one case: at one moment, with one kind, both chosen by
// the row's place in the table. ZEL_DAMAGE_SWEEP=all runs every row at every moment with every
// kind (./dev.sh damage-sweep), one test per moment and row, so that they run side by side.
// Damages of two entries together are swept the same way (ZEL_DAMAGE_SWEEP=pairs, below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/root_table.h"
#include "update_runtime/damage_world.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;

enum class Moment { AtRest, WhileRunning, AttemptRecorded, BuildMovedIn, PointerMoved };
constexpr Moment kMoments[] = {Moment::AtRest, Moment::WhileRunning, Moment::AttemptRecorded, Moment::BuildMovedIn,
                               Moment::PointerMoved};

const char* moment_name(Moment moment) {
  switch (moment) {
    case Moment::AtRest: return "at_rest";
    case Moment::WhileRunning: return "while_running";
    case Moment::AttemptRecorded: return "as_the_attempt_is_recorded";
    case Moment::BuildMovedIn: return "as_the_build_moves_in";
    case Moment::PointerMoved: return "as_the_pointer_moves";
  }
  return "?";
}

const JobStep* step_of(Moment moment) {
  switch (moment) {
    case Moment::AttemptRecorded: return &kJobSteps[0];
    case Moment::BuildMovedIn: return &kJobSteps[1];
    case Moment::PointerMoved: return &kJobSteps[2];
    case Moment::AtRest:
    case Moment::WhileRunning: break;
  }
  return nullptr;
}

bool full_sweep() {
  const char* request = std::getenv("ZEL_DAMAGE_SWEEP");
  return request != nullptr && std::string_view(request) == "all";
}

bool pairs_sweep() {
  const char* request = std::getenv("ZEL_DAMAGE_SWEEP");
  return request != nullptr && std::string_view(request) == "pairs";
}

// One row of the table at one moment.
struct Case {
  Moment moment;
  std::size_t row;
};

// One entry of the table damaged, with the kinds to try for it in turn until one applies there.
struct Hit {
  const catalog::RootTableRow* row;
  std::vector<Damage> kinds;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << moment_name(c.moment) << ", " << catalog::root_table()[c.row].what;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(moment_name(info.param.moment)) + "_";
  for (char c : catalog::root_table()[info.param.row].what)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The row's sampled moment: each row one, spread over the moments by the row's place.
Case sampled_case(std::size_t row) { return {kMoments[row % std::size(kMoments)], row}; }

std::vector<Case> sampled_cases() {
  std::vector<Case> cases;
  for (std::size_t row = 0; row < catalog::root_table().size(); ++row) cases.push_back(sampled_case(row));
  return cases;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (Moment moment : kMoments)
    for (std::size_t row = 0; row < catalog::root_table().size(); ++row) cases.push_back({moment, row});
  return cases;
}

class RootDamage : public RootDamageTest {
 protected:
  // Where the row's entry lies: in the root, in a job's folder of "staging" (made when missing),
  // the installed build's own folder in "versions", or in it.
  fs::path entry_of(const catalog::RootTableRow& row, std::uint64_t installed) const {
    const fs::path build = build_folder(installed);
    switch (row.folder) {
      case catalog::RootFolder::Root: return root / row.example();
      case catalog::RootFolder::Staging: return root / "staging" / row.example();
      case catalog::RootFolder::StagingJob: {
        const auto job = std::ranges::find(catalog::root_table(), catalog::RootFolder::Staging,
                                           &catalog::RootTableRow::folder);
        const fs::path folder = root / "staging" / job->example();
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        return folder / row.example();
      }
      case catalog::RootFolder::Versions: return build;
      case catalog::RootFolder::Version: return build / row.example();
    }
    return root;
  }

  // Damages the row's entry of the build `installed` with the first of `kinds` that applies there
  // (nothing to cut, flip, remove or take the mode of where the entry is missing); that kind, or
  // none. `tag` keeps the outside file and folder of a second entry apart from the first's.
  std::optional<Damage> damage_row(const catalog::RootTableRow& row, std::span<const Damage> kinds,
                                   std::uint64_t installed, Outside& outside, std::string_view tag = {}) {
    const fs::path path = entry_of(row, installed);
    outside = make_outside(bytes_at(path), tag);
    for (Damage kind : kinds)
      if (damage(path, kind, row.type == catalog::EntryType::Folder, outside).empty()) return kind;
    return std::nullopt;
  }

  // Damages every entry of `hits` (a row and the kinds to try for it) of the build `installed`,
  // the deeper entries first so that an entry's folder is still there when its turn comes; what
  // was done, in words, or none when some entry took no kind.
  std::optional<std::string> damage_rows(std::span<const Hit> hits, std::uint64_t installed,
                                         std::vector<Outside>& outsides) {
    std::vector<const Hit*> order;
    for (const Hit& hit : hits) order.push_back(&hit);
    std::ranges::stable_sort(order, std::greater<>(), [](const Hit* hit) { return depth_of(hit->row->folder); });
    outsides.assign(hits.size(), Outside{});
    std::string done;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto kind = damage_row(*order[i]->row, order[i]->kinds, installed, outsides[i],
                                   i == 0 ? std::string_view() : std::string_view("second"));
      if (!kind) return std::nullopt;
      done += (done.empty() ? "" : " and ") + std::string(order[i]->row->what) + ": " + damage_name(*kind);
    }
    return done;
  }

  static int depth_of(catalog::RootFolder folder) {
    switch (folder) {
      case catalog::RootFolder::Root: return 0;
      case catalog::RootFolder::Staging:
      case catalog::RootFolder::Versions: return 1;
      case catalog::RootFolder::StagingJob:
      case catalog::RootFolder::Version: return 2;
    }
    return 0;
  }

  static std::string outside_changed(const std::vector<Outside>& outsides) {
    std::string changed;
    for (const Outside& outside : outsides) changed += outside.changed();
    return changed;
  }

  // 0.2.16 installed over 0.2.15, the damage done while the launcher is stopped, and the way on
  // from the next start.
  void damaged_at_rest(std::span<const Hit> hits) {
    ASSERT_NO_FATAL_FAILURE(install_two_builds());
    std::vector<Outside> outsides;
    const auto done = damage_rows(hits, 4, outsides);
    if (!applied(done)) return;
    SCOPED_TRACE(*done);
    ASSERT_NO_FATAL_FAILURE(user_goes_on_at_the_next_start());
    EXPECT_EQ(outside_changed(outsides), "");
    next_start_is_ordinary();
  }

  // The same damage while the launcher that installed 0.2.16 still runs: the user's next command
  // in that session meets it.
  void damaged_while_running(std::span<const Hit> hits) {
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    std::vector<Outside> outsides;
    {
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(os::LinuxFileSystem::instance()));
      ASSERT_EQ(world.install_offered(4), "");
      const auto done = damage_rows(hits, 4, outsides);
      if (!applied(done)) return;
      SCOPED_TRACE(*done);
      way_on(world);
      (void)world.stop();
    }
    EXPECT_EQ(outside_changed(outsides), "");
    next_start_is_ordinary();
  }

  // 0.2.15 installed, then the update to 0.2.16 with the damage done at one of its steps, to the
  // entries of the build it began from; whatever the job came to, the next start serves the user,
  // where an update confirmed before the damage goes on first, as at every start.
  void damaged_during_update(const JobStep& step, const catalog::RootTableRow& row, std::span<const Damage> kinds) {
    reset_home();
    ASSERT_NO_FATAL_FAILURE(install_first_build());
    Outside outside = make_outside("outside");
    std::optional<std::string> kind;
    {
      DamageBeforeRename layer(step.at, [&] {
        if (const auto done = damage_row(row, kinds, 3, outside)) kind = damage_name(*done);
      });
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(layer));
      layer.armed = true;
      (void)world.install_offered(4);  // whatever the damage made of it
      (void)world.stop();
      ASSERT_TRUE(layer.done) << "the job never came to the step";
    }
    if (!applied(kind)) return;
    SCOPED_TRACE(*kind);
    {
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
      ASSERT_EQ(world.finish_confirmed(), "");
      way_on(world);
      EXPECT_TRUE(world.stop()) << "the exit was not clean";
    }
    EXPECT_EQ(outside.changed(), "");
    next_start_is_ordinary();
  }

  // Counts a case that was run, or says why none was.
  bool applied(const std::optional<std::string>& kind) {
    if (kind) {
      ++cases_;
      return true;
    }
    std::cout << "[ skipped  ] the damage does not apply there\n";
    return false;
  }

  // Runs the case: in the whole sweep once for each kind, else once with the row's sampled kind
  // (or the next that applies where the entry is); counts those without a way forward.
  void run_case(const Case& c) {
    const catalog::RootTableRow& row = catalog::root_table()[c.row];
    std::vector<std::vector<Damage>> runs;
    if (full_sweep()) {
      for (Damage kind : kAllDamage) runs.push_back({kind});
    } else {
      std::vector<Damage> rotation;
      const std::size_t first = (c.row * 5 + static_cast<std::size_t>(c.moment)) % std::size(kAllDamage);
      for (std::size_t i = 0; i < std::size(kAllDamage); ++i)
        rotation.push_back(kAllDamage[(first + i) % std::size(kAllDamage)]);
      runs.push_back(std::move(rotation));
    }
    std::size_t stuck = 0;
    for (const std::vector<Damage>& kinds : runs) {
      SCOPED_TRACE(std::string(row.what) + ", " + moment_name(c.moment));
      const int failed_before = failed_parts();
      const Hit hit{&row, kinds};
      switch (c.moment) {
        case Moment::AtRest: EXPECT_NO_FATAL_FAILURE(damaged_at_rest({&hit, 1})); break;
        case Moment::WhileRunning: EXPECT_NO_FATAL_FAILURE(damaged_while_running({&hit, 1})); break;
        case Moment::AttemptRecorded:
        case Moment::BuildMovedIn:
        case Moment::PointerMoved: EXPECT_NO_FATAL_FAILURE(damaged_during_update(*step_of(c.moment), row, kinds)); break;
      }
      if (failed_parts() != failed_before) ++stuck;
    }
    std::cout << "[ sweep    ] " << moment_name(c.moment) << " / " << row.what << ": " << cases_ << " cases, " << stuck
              << " without a way forward\n";
  }

  static int failed_parts() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
  }

  std::size_t cases_ = 0;
};

class RootDamageSample : public RootDamage, public ::testing::WithParamInterface<Case> {};

TEST_P(RootDamageSample, UserGoesOn) {
  if (full_sweep() || pairs_sweep()) GTEST_SKIP() << "ZEL_DAMAGE_SWEEP runs the whole table instead";
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, RootDamageSample, ::testing::ValuesIn(sampled_cases()), case_name);

class RootDamageSweep : public RootDamage, public ::testing::WithParamInterface<Case> {};

TEST_P(RootDamageSweep, UserGoesOnAfterEveryKind) {
  if (!full_sweep()) GTEST_SKIP() << "set ZEL_DAMAGE_SWEEP=all (./dev.sh damage-sweep)";
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, RootDamageSweep, ::testing::ValuesIn(all_cases()), case_name);

// Two entries of the table damaged together, at rest or while the launcher runs: each pair of
// rows once, each row with a kind of its own chosen by the pair (the next that applies where that
// one does not), and the same way on as for one damage. ZEL_DAMAGE_SWEEP=pairs runs every pair
// (./dev.sh damage-sweep pairs), one test per moment and first row, each row taking the rows that
// follow it round the table up to half of it, so that the tests are of one size; the test run
// takes a few pairs spread over the table.
constexpr Moment kPairMoments[] = {Moment::AtRest, Moment::WhileRunning};

// The rows that `row` is paired with: each pair of the table comes once over all rows.
std::vector<std::size_t> partners_of(std::size_t row) {
  const std::size_t n = catalog::root_table().size();
  std::vector<std::size_t> partners;
  for (std::size_t step = 1; 2 * step <= n; ++step) {
    // Half way round the pair is met from both ends: the first half of the table takes it.
    if (2 * step == n && row >= n / 2) continue;
    partners.push_back((row + step) % n);
  }
  return partners;
}

// The kinds `row` is tried with when paired with `other`, the first chosen by both.
std::vector<Damage> pair_kinds(std::size_t row, std::size_t other) {
  std::vector<Damage> kinds;
  const std::size_t first = (row * 5 + other * 3) % std::size(kAllDamage);
  for (std::size_t i = 0; i < std::size(kAllDamage); ++i) kinds.push_back(kAllDamage[(first + i) % std::size(kAllDamage)]);
  return kinds;
}

struct PairCase {
  Moment moment;
  std::size_t row;
  std::optional<std::size_t> partner;  // none: every partner of the row
};

void PrintTo(const PairCase& c, std::ostream* out) {
  *out << moment_name(c.moment) << ", " << catalog::root_table()[c.row].what;
  if (c.partner) *out << " with " << catalog::root_table()[*c.partner].what;
}

std::string pair_case_name(const ::testing::TestParamInfo<PairCase>& info) {
  std::string name = std::string(moment_name(info.param.moment)) + "_";
  std::string what(catalog::root_table()[info.param.row].what);
  if (info.param.partner) what += " with " + std::string(catalog::root_table()[*info.param.partner].what);
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::vector<PairCase> all_pair_cases() {
  std::vector<PairCase> cases;
  for (Moment moment : kPairMoments)
    for (std::size_t row = 0; row < catalog::root_table().size(); ++row) cases.push_back({moment, row, std::nullopt});
  return cases;
}

// Every ninetieth pair of the whole sweep's order, at each moment from a place of its own.
std::vector<PairCase> sampled_pair_cases() {
  std::vector<PairCase> every;
  for (std::size_t row = 0; row < catalog::root_table().size(); ++row)
    for (std::size_t partner : partners_of(row)) every.push_back({Moment::AtRest, row, partner});
  std::vector<PairCase> cases;
  for (std::size_t m = 0; m < std::size(kPairMoments); ++m) {
    for (std::size_t i = 45 * m; i < every.size(); i += 90) {
      PairCase c = every[i];
      c.moment = kPairMoments[m];
      cases.push_back(c);
    }
  }
  return cases;
}

class RootDamagePairs : public RootDamage, public ::testing::WithParamInterface<PairCase> {
 protected:
  void run_pairs(const PairCase& c) {
    const std::vector<std::size_t> partners = c.partner ? std::vector{*c.partner} : partners_of(c.row);
    std::size_t stuck = 0;
    for (std::size_t partner : partners) {
      const catalog::RootTableRow& row = catalog::root_table()[c.row];
      const catalog::RootTableRow& other = catalog::root_table()[partner];
      SCOPED_TRACE(std::string(row.what) + " with " + std::string(other.what) + ", " + moment_name(c.moment));
      const Hit hits[] = {{&row, pair_kinds(c.row, partner)}, {&other, pair_kinds(partner, c.row)}};
      const int failed_before = failed_parts();
      if (c.moment == Moment::AtRest) {
        EXPECT_NO_FATAL_FAILURE(damaged_at_rest(hits));
      } else {
        EXPECT_NO_FATAL_FAILURE(damaged_while_running(hits));
      }
      if (failed_parts() != failed_before) ++stuck;
    }
    std::cout << "[ sweep    ] pairs " << moment_name(c.moment) << " / " << catalog::root_table()[c.row].what << ": "
              << cases_ << " cases, " << stuck << " without a way forward\n";
  }
};

TEST_P(RootDamagePairs, UserGoesOnAfterTwoDamages) {
  if (!pairs_sweep()) GTEST_SKIP() << "set ZEL_DAMAGE_SWEEP=pairs (./dev.sh damage-sweep pairs)";
  run_pairs(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, RootDamagePairs, ::testing::ValuesIn(all_pair_cases()), pair_case_name);

class RootDamagePairSample : public RootDamagePairs {};

TEST_P(RootDamagePairSample, UserGoesOnAfterTwoDamages) {
  if (full_sweep() || pairs_sweep()) GTEST_SKIP() << "ZEL_DAMAGE_SWEEP runs the whole table instead";
  run_pairs(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, RootDamagePairSample, ::testing::ValuesIn(sampled_pair_cases()), pair_case_name);

// The only build's release record and the pointer damaged together while the launcher is
// stopped, the feed offering that build's own release: the build is met as either damage alone
// meets it (shown installed, in need of repair), Reinstall mends it, Remove app leaves nothing of
// it, and Install puts it back.
TEST_F(RootDamage, ReleaseRecordAndPointerDamagedTogether) {
  const catalog::RootTableRow* pointer = catalog::root_table_row(catalog::RootFolder::Root, "current.json");
  const catalog::RootTableRow* release = catalog::root_table_row(catalog::RootFolder::Version, "release.json");
  ASSERT_TRUE(pointer && release);
  for (Damage on_release : {Damage::Garbage, Damage::Removed, Damage::HardLinkToOutsideFile}) {
    for (Damage on_pointer : {Damage::Garbage, Damage::Removed}) {
      SCOPED_TRACE(std::string("release record ") + damage_name(on_release) + ", pointer " + damage_name(on_pointer));
      reset_home();
      ASSERT_NO_FATAL_FAILURE(install_first_build());
      std::vector<Outside> outsides;
      const Hit hits[] = {{release, {on_release}}, {pointer, {on_pointer}}};
      ASSERT_TRUE(damage_rows(hits, 3, outsides));
      {
        LauncherWorld world(shelf, 3, updates, home.data());
        ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
        ASSERT_TRUE(world.runtime().task_pass());
        EXPECT_EQ(world.installed_version(), "0.2.15");
        EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "");
        EXPECT_EQ(world.repair(), "");
        EXPECT_EQ(world.verify("0.2.15"), "");
        EXPECT_EQ(remove_app(world), "");
        EXPECT_EQ(world.install_offered(3), "");
        EXPECT_EQ(world.verify("0.2.15"), "");
        EXPECT_EQ(world.launch(), "");
        EXPECT_TRUE(world.stop());
      }
      EXPECT_EQ(outside_changed(outsides), "");
    }
  }
}

// What the opening must not mend: a root another launcher holds open, or a link in the root's
// place. Both still give startupUnavailable and leave the root as it is.
TEST_F(RootDamage, ARootInUseOrALinkIsNotMended) {
  ASSERT_NO_FATAL_FAILURE(install_two_builds());
  {
    LauncherWorld first(shelf, 4, updates, home.data());
    ASSERT_TRUE(first.start(os::LinuxFileSystem::instance()));
    LauncherWorld second(shelf, 4, updates, home.data());
    EXPECT_FALSE(second.start(os::LinuxFileSystem::instance())) << "a second launcher opened the root";
    EXPECT_EQ(first.verify("0.2.16"), "");
    EXPECT_TRUE(first.stop());
  }
  fs::rename(root, outside_root());
  fs::create_directory_symlink(outside_root(), root);
  const std::string fence = zel::testing::read_file(outside_root() / "managed-root.v1.json");
  LauncherWorld world(shelf, 4, updates, home.data());
  EXPECT_FALSE(world.start(os::LinuxFileSystem::instance())) << "a root that is a link was opened";
  EXPECT_EQ(zel::testing::read_file(outside_root() / "managed-root.v1.json"), fence);
  EXPECT_TRUE(fs::is_symlink(root));
}

// The build an update began from loses its release record as the pointer moves: there is nothing
// verified to go back to. Its health check passes, fails or cannot run; that build is never
// published again, the update stays installed, the job's answer says what became of it, and the
// next start serves the user.
TEST_F(RootDamage, UserGoesOnWhenAnUpdateHasNothingToGoBackTo) {
  const JobStep& step = *std::ranges::find(kJobSteps, &onto_pointer, &JobStep::at);
  const struct {
    FakeHealthLauncher::Script check;
    const char* answer;
  } kChecks[] = {
      {FakeHealthLauncher::Script::Passed, ""},
      // Started and failed: kept, as a build that failed its check.
      {FakeHealthLauncher::Script::OriginalFailed, "the job ended failed (repairRequired)"},
      // Could not run: the next start's job takes the check up again.
      {FakeHealthLauncher::Script::Deferred, "the job ended failed (unavailable)"},
      {FakeHealthLauncher::Script::CheckFailed, "the job ended failed (recoveryFailed)"},
  };
  for (const auto& check : kChecks) {
    for (Damage kind : {Damage::Garbage, Damage::Removed}) {
      SCOPED_TRACE(std::string(*check.answer ? check.answer : "installed") + ", " + damage_name(kind));
      reset_home();
      ASSERT_NO_FATAL_FAILURE(install_first_build());
      {
        const fs::path record = build_folder(3) / "release.json";
        const Outside outside = make_outside("outside");
        DamageBeforeRename layer(step.at, [&] { (void)damage(record, kind, false, outside); });
        LauncherWorld world(shelf, 4, updates, home.data());
        ASSERT_TRUE(world.start(layer, check.check));
        layer.armed = true;
        EXPECT_EQ(world.install_offered(4), check.answer);
        EXPECT_EQ(world.installed_version(), "0.2.16");
        (void)world.stop();
        ASSERT_TRUE(layer.done) << "the job never came to the step";
      }
      LauncherWorld world(shelf, 4, updates, home.data());
      ASSERT_TRUE(world.start(os::LinuxFileSystem::instance())) << "the next start was startupUnavailable";
      // An update confirmed before the damage goes on first, as at every start.
      ASSERT_EQ(world.finish_confirmed(), "");
      way_on(world);
      EXPECT_TRUE(world.stop());
    }
  }
}

// A failing disk: one byte in the middle of one file reads back other than it was written,
// while the file keeps its stamp (size, times, inode). Only a read that covers that byte sees it.
class FailingDiskFile final : public zel::testing::FaultInjectingFileSystem {
 public:
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    auto n = FaultInjectingFileSystem::read(fd, buffer);
    if (n && offset >= 0) spoil(fd, buffer.first(*n), static_cast<std::uint64_t>(offset));
    return n;
  }
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    auto n = FaultInjectingFileSystem::pread(fd, buffer, offset);
    if (n) spoil(fd, buffer.first(*n), offset);
    return n;
  }

  // The file whose reads go wrong, known by its stamp: a new file that takes its inode number
  // after it is gone reads as written.
  void damage(const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::lock_guard lock(mutex_);
    damaged_ = st;
  }

 private:
  void spoil(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) const {
    if (!damaged(fd)) return;
    const auto middle = static_cast<std::uint64_t>(damaged_size()) / 2;
    if (middle >= offset && middle < offset + bytes.size()) bytes[middle - offset] ^= 0x20;
  }
  off_t damaged_size() const {
    std::lock_guard lock(mutex_);
    return damaged_ ? damaged_->st_size : 0;
  }
  bool damaged(int fd) const {
    struct stat st {};
    std::lock_guard lock(mutex_);
    return damaged_ && ::fstat(fd, &st) == 0 && st.st_ino == damaged_->st_ino && st.st_dev == damaged_->st_dev &&
           st.st_size == damaged_->st_size && st.st_mtim.tv_sec == damaged_->st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == damaged_->st_mtim.tv_nsec;
  }
  mutable std::mutex mutex_;
  std::optional<struct stat> damaged_;
};

// Check files and Repair read the executable whole each time the user asks: a file the disk
// gives back damaged, its stamp unchanged since the last check, is found, refused for a launch
// and rewritten by Repair.
TEST_F(RootDamage, CheckAndRepairFindAFileDamagedWithoutANewStamp) {
  reset_home();
  FailingDiskFile disk;
  LauncherWorld world(shelf, 3, updates, home.data());
  ASSERT_TRUE(world.start(disk));
  ASSERT_EQ(world.install_offered(3), "");
  ASSERT_EQ(world.verify("0.2.15"), "");
  ASSERT_EQ(world.launch(), "");

  struct stat st {};
  ASSERT_EQ(::stat((build_folder(3) / "corvane-overlay.exe").c_str(), &st), 0);
  ASSERT_NO_FATAL_FAILURE(disk.damage(build_folder(3) / "corvane-overlay.exe"));
  EXPECT_EQ(world.verify("0.2.15", "repairRequired"), "");
  EXPECT_NE(world.launch(), "") << "a damaged build was let through";
  EXPECT_EQ(world.repair(), "");
  struct stat repaired {};
  ASSERT_EQ(::stat((build_folder(3) / "corvane-overlay.exe").c_str(), &repaired), 0);
  EXPECT_NE(repaired.st_ino, st.st_ino) << "Repair rewrote nothing";
  EXPECT_EQ(world.verify("0.2.15"), "");
  EXPECT_EQ(world.launch(), "");
  EXPECT_TRUE(world.stop());
}

}  // namespace
}  // namespace zel::update

// Kills an install, an update and a rollback at every mutating file operation, then reopens the
// root, recovers and checks what the files say: the pointer names only the build before or the
// candidate, the build it names is complete, the floor never drops, and a second recovery
// changes nothing. Each run forks; the test process starts no thread before the sweep.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "support/crash_harness.h"
#include "update/accepted_sequence.h"
#include "update/install_job_fixture.h"
#include "update/maintenance.h"
#include "update/recovery.h"
#include "update/staging.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::TransactionPhase;

// Every stored file of the root but the lock files, by path.
std::map<std::string, std::string> root_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file() && !name.starts_with(".corvane.")) files[entry.path()] = zel::testing::read_file(entry.path());
  }
  return files;
}

// What the allowed pointers list for "no current.json".
constexpr std::uint64_t kNoBuild = 0;

class CrashSuiteTest : public UpdateTest {
 protected:
  bool install(os::FileSystem& layer, const ManifestRef& manifest, const std::string& bytes, const Baseline& baseline) {
    auto store = open_store(layer, clock, updates);
    auto context = make_context(store);
    return install_release(store, *context, manifest, bytes, baseline);
  }

  Result<RecoveryOutcome, InstallOutcome> recover(os::FileSystem& layer) {
    auto store = open_store(layer, clock, updates);
    auto context = make_context(store);
    auto registration = managed_root_register(store, 1).value();
    auto lease = managed_root_weak_handle_new(registration);
    auto outcome = managed_install_recover(*context, CallerRoot{context->handle().root_path, lease}, std::nullopt);
    (void)managed_root_unregister(std::move(registration));
    return outcome;
  }

  void mark_phase(TransactionPhase phase) {
    auto store = open_store(files, clock, updates);
    auto t = managed_install_transaction_read(*store).value().value();
    t.phase = phase;
    ASSERT_EQ(managed_install_transaction_write(*store, t), InstallOutcome::Ok);
  }

  // The first build installed and qualified, its attempt completed.
  void install_first() {
    ASSERT_TRUE(install(files, first, program, std::nullopt));
    mark_phase(TransactionPhase::Qualified);
    auto store = open_store(files, clock, updates);
    auto context = make_context(store);
    auto registration = managed_root_register(store, 1).value();
    auto lease = managed_root_weak_handle_new(registration);
    ASSERT_FALSE(pending_install_intent_complete(context->handle(), *first, std::nullopt,
                                                 JournalTicket{context->handle().root_path, store, 1, 1},
                                                 CallerRoot{context->handle().root_path, lease}));
    (void)managed_root_unregister(std::move(registration));
  }

  records::InstalledIdentity identity_of_first() {
    auto store = open_store(files, clock, updates);
    return current_pointer_read(*store).value().value();
  }

  void reset_root() { fs::remove_all(root); }

  std::uint64_t floor_now() {
    auto store = open_store(files, clock, updates);
    auto context = make_context(store);
    return accepted_sequence_unreadable(context->handle()).value_or(UINT64_MAX);
  }

  // After a run: recover twice, then hold the files to the rules. Counts what breaks them.
  void judge(const std::string& scenario, std::size_t n, const std::vector<std::uint64_t>& allowed,
             std::uint64_t floor_before, std::size_t& violations) {
    auto report = [&](const std::string& what) {
      ++violations;
      ADD_FAILURE() << scenario << ", kill point " << n << ": " << what;
    };
    auto first_recovery = recover(files);
    if (!first_recovery) report(std::string("recovery answered ") + std::string(kInstallOutcomeWords.to_string(first_recovery.error())));
    const auto after_first = root_files(root);
    auto second_recovery = recover(files);
    if (second_recovery.has_value() != first_recovery.has_value()) report("the second recovery answered otherwise");
    if (root_files(root) != after_first) report("the second recovery changed the files");

    auto store = open_store(files, clock, updates);
    auto context = make_context(store);
    auto pointer = current_pointer_read(*store);
    if (!pointer) {
      report("current.json unreadable");
      return;
    }
    const std::uint64_t named = *pointer ? (*pointer)->release_sequence : kNoBuild;
    if (std::find(allowed.begin(), allowed.end(), named) == allowed.end()) report("current.json names another build");
    if (*pointer && !installed_build_load(*context, **pointer)) report("the named build is not complete");
    const auto floor = accepted_sequence_unreadable(context->handle());
    if (!floor || *floor < floor_before) report("the floor dropped or became unreadable");
  }

  void sweep(const std::string& scenario, const std::function<void()>& prepare,
             const std::function<bool(os::FileSystem&)>& work, const std::vector<std::uint64_t>& allowed,
             std::size_t& points, std::size_t& violations) {
    prepare();
    const std::uint64_t floor_before = floor_now();
    const std::size_t crashes = zel::testing::sweep_crash_points(work, [&](std::size_t n, zel::testing::CrashRun run) {
      if (run == zel::testing::CrashRun::Failed) {
        ++violations;
        ADD_FAILURE() << scenario << ": the work failed at run " << n;
        return;
      }
      judge(scenario, n, allowed, floor_before, violations);
      prepare();
    });
    EXPECT_GT(crashes, 0u) << scenario;
    points += crashes;
  }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const std::string next = fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  const ManifestRef second = std::make_shared<const records::ReleaseManifest>(signers.manifest(next, 4, "0.2.16"));
};

TEST_F(CrashSuiteTest, EveryKillPointRecoversToTheOldOrTheNewBuild) {
  std::size_t points = 0, violations = 0;
  const std::vector<std::string> scenarios = {"install", "update", "rollback", "uninstall"};

  sweep(
      "install", [&] { reset_root(); (void)open_store(files, clock, updates); },
      [&](os::FileSystem& layer) { return install(layer, first, program, std::nullopt); }, {kNoBuild, 3}, points,
      violations);

  records::InstalledIdentity installed;
  sweep(
      "update",
      [&] {
        reset_root();
        install_first();
        installed = identity_of_first();
      },
      [&](os::FileSystem& layer) { return install(layer, second, next, installed); }, {3, 4}, points, violations);

  sweep(
      "rollback",
      [&] {
        reset_root();
        install_first();
        installed = identity_of_first();
        ASSERT_TRUE(install(files, second, next, installed));
        mark_phase(TransactionPhase::RollbackPending);
      },
      [&](os::FileSystem& layer) { return recover(layer).has_value(); }, {3, 4}, points, violations);

  sweep(
      "uninstall", [&] { reset_root(); install_first(); },
      [&](os::FileSystem& layer) {
        auto store = open_store(layer, clock, updates);
        auto context = make_context(store);
        return managed_root_exclusive(*context, IdleRequirement::Required, [&](ExclusiveScope&) {
                 return managed_product_uninstall(*context);
               }) == InstallOutcome::Ok;
      },
      {kNoBuild, 3}, points, violations);

  std::cout << points << " kill points over " << scenarios.size() << " scenarios, " << violations << " violations"
            << std::endl;
  EXPECT_EQ(violations, 0u);
}

}  // namespace
}  // namespace zel::update

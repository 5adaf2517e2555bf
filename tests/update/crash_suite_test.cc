// Kills an install, an update and a rollback at every mutating file operation, then reopens the
// root, recovers and checks what the files say: the pointer names only the build before or the
// candidate, the build it names is complete, the floor never drops, and a second recovery
// changes nothing. Each run forks; the test process starts no thread before the sweep.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <map>

#include "storage/atomic_file.h"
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
    // A stand-in for the settings backup: the settings copied, tagged with the build they belong
    // to, into the backups file through the same file layer.
    const SettingsBackup backup = [&](const catalog::PinnedDirectory&, const Baseline& base) {
      if (!base) return true;
      const std::string text = backup_text(base->version);
      return storage::write_file_atomic(layer, clock, profile / "overlay-config-backups.v1.json", bytes_of(text))
          .has_value();
    };
    return install_release(store, *context, manifest, bytes, baseline, backup);
  }

  std::string backup_text(std::string_view version) const { return std::string(version) + "\n" + settings; }

  void put_settings() {
    fs::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    zel::testing::write_file(profile / "settings.json", settings);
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

  void reset_root() {
    fs::remove_all(root);
    fs::remove_all(profile);
    put_settings();
  }

  std::uint64_t floor_now() {
    auto store = open_store(files, clock, updates);
    auto context = make_context(store);
    return accepted_sequence_unreadable(context->handle()).value_or(UINT64_MAX);
  }

  // After a run: recover twice, then hold the files to the rules. Counts what breaks them.
  // The opening at start-up: finishes an interrupted uninstall or repair.
  InstallOutcome open_at_start() {
    auto updates_dir = catalog::open_pinned_directory(files, updates.native(), false, true);
    if (!updates_dir) return InstallOutcome::Storage;
    auto layout = catalog::open_managed_root(files, *updates_dir);
    if (!layout) return InstallOutcome::Storage;
    auto adopted = catalog::adopt_existing_managed_root(files, std::move(*layout));
    if (!adopted) return InstallOutcome::Storage;
    auto opened =
        managed_root_store_open(files, clock, catalog::InstallRoot{catalog::InstallRoot::Managed{std::move(*adopted)}},
                                signers.source(), std::nullopt, false, signers.trusted_manifest_key());
    return opened ? InstallOutcome::Ok : opened.error();
  }

  void judge(const std::string& scenario, std::size_t n, const std::vector<std::uint64_t>& allowed,
             std::uint64_t floor_before, std::size_t& violations) {
    auto report = [&](const std::string& what) {
      ++violations;
      ADD_FAILURE() << scenario << ", kill point " << n << ": " << what;
    };
    if (const InstallOutcome opened = open_at_start(); opened != InstallOutcome::Ok)
      report(std::string("the opening answered ") + std::string(kInstallOutcomeWords.to_string(opened)));
    // Only a repair that never reached its rename may leave the damaged file it was to replace;
    // recovery then rightly reports the build as unusable.
    auto unrepaired = [&] {
      auto store = open_store(files, clock, updates);
      auto pointer = current_pointer_read(*store);
      return !damaged.empty() && pointer && *pointer && zel::testing::read_file(exe_of(**pointer)) == damaged;
    }();
    auto first_recovery = recover(files);
    if (!first_recovery && !unrepaired) report(std::string("recovery answered ") + std::string(kInstallOutcomeWords.to_string(first_recovery.error())));
    const auto after_first = root_files(root);
    auto second_recovery = recover(files);
    if (second_recovery.has_value() != first_recovery.has_value()) report("the second recovery answered otherwise");
    if (root_files(root) != after_first) report("the second recovery changed the files");

    if (zel::testing::read_file(profile / "settings.json") != settings) report("the settings changed");
    const fs::path backups = profile / "overlay-config-backups.v1.json";
    if (fs::exists(backups) && zel::testing::read_file(backups) != backup_text("0.2.15"))
      report("the settings backup is damaged");

    auto store = open_store(files, clock, updates);
    auto context = make_context(store);
    auto pointer = current_pointer_read(*store);
    if (!pointer) {
      report("current.json unreadable");
      return;
    }
    const std::uint64_t named = *pointer ? (*pointer)->release_sequence : kNoBuild;
    if (std::find(allowed.begin(), allowed.end(), named) == allowed.end()) report("current.json names another build");
    if (*pointer && !installed_build_load(*context, **pointer) && !unrepaired)
      report("the named build is not complete");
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

  fs::path exe_of(const records::InstalledIdentity& identity) {
    return root / "versions" / version_directory_name(identity) / "corvane-overlay.exe";
  }

  const fs::path profile = updates / "profile";
  const std::string settings = "{\"overlay\":{\"opacity\":0.8}}";
  std::string damaged;  // the executable a repair scenario starts from
  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const std::string next = fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  const ManifestRef second = std::make_shared<const records::ReleaseManifest>(signers.manifest(next, 4, "0.2.16"));
};

TEST_F(CrashSuiteTest, EveryKillPointRecoversToTheOldOrTheNewBuild) {
  std::size_t points = 0, violations = 0;
  const std::vector<std::string> scenarios = {"install", "update", "rollback", "uninstall", "repair"};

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

  sweep(
      "repair",
      [&] {
        reset_root();
        install_first();
        installed = identity_of_first();
        std::fstream file(exe_of(installed), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x5a');
        file.close();
        damaged = zel::testing::read_file(exe_of(installed));
      },
      [&](os::FileSystem& layer) {
        auto store = open_store(layer, clock, updates);
        auto context = make_context(store);
        const Bytes artifact(program.begin(), program.end());
        return managed_product_repair_artifact(*context, installed, *first, artifact, [] { return true; }).has_value();
      },
      {3}, points, violations);

  std::cout << points << " kill points over " << scenarios.size() << " scenarios, " << violations << " violations"
            << std::endl;
  EXPECT_EQ(violations, 0u);
}

}  // namespace
}  // namespace zel::update

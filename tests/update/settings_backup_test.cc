// The automatic settings backup on the install engine's own paths: an update publishes only after
// the overlay's settings were backed up, and a settings.json that breaks the schema stops it
// before anything is published.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "recovery/settings_backup_binding.h"
#include "recovery/settings_backups.h"
#include "recovery/settings_samples.h"
#include "update/accepted_sequence.h"
#include "update/installed_build.h"
#include "update/maintenance.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using records::TransactionPhase;
using zel::testing::read_file;
using zel::testing::write_file;

// The members are initialised in the order they stand: the manifests sign the program bytes, the
// context is made over the store, and the backup is bound to the profile. All of that is done
// before SetUp runs, so the profile is initialised over the data folder only after the backup was
// built from it. Moving a member above one that it uses breaks the fixture.
class SettingsBackupTest : public UpdateTest {
 protected:
  void SetUp() override { ASSERT_TRUE(profile.init(data)); }

  fs::path settings_path() const { return data / "Corvane" / "settings.json"; }
  // The parent folder is made first because a fresh data folder holds no settings folder yet. A
  // test calls this again to put another document in place of the first.
  void write_settings(const Json& document) {
    make_folder(settings_path().parent_path());
    write_file(settings_path(), document.dump());
  }
  fs::path store_path() const { return root / std::string(recovery::kBackupStoreName); }

  // The first install gets the same backup callback as the update. A missing store after it
  // therefore shows that no backup was made, not that none was wired in.
  records::InstalledIdentity install_first() { return install_qualified(store, *context, first, program, backup); }

  // The update to the second build as the install job runs it; the outcome of the step that
  // stopped it, or ok once published.
  Outcome update_over(const records::InstalledIdentity& installed) {
    // One job serves all three steps, since each step is given its claim and caller. The result of
    // a step is moved into the next one.
    Job job(store, *context);
    // A payload that fails verification becomes a null candidate here, so its own error is dropped
    // and staging is handed the null.
    auto candidate = downloaded_payload_verify(DownloadedPayload{Bytes(next.begin(), next.end()), second, true},
                                               second, release_expectation(0), installed);
    auto staged = managed_install_stage(*context, std::move(candidate).value_or(nullptr), *job.claim, job.caller());
    if (!staged) return staged.error();
    // This is the one step that is given the backup. Settings that cannot be backed up therefore
    // come back as its error, and the publish call below is not reached.
    auto prepared = managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), backup);
    if (!prepared) return prepared.error();
    auto published =
        managed_install_publish(*context, std::move(*prepared), *job.claim, job.caller(), job.admission(*second));
    return published ? Outcome(InstallOutcome::Ok) : published.error();
  }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const std::string next = fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  const ManifestRef second = std::make_shared<const records::ReleaseManifest>(signers.manifest(next, 4, "0.2.16"));
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
  fs::path data = make_folder(base / "data");
  recovery::RecoveryProfile profile;
  SettingsBackup backup = recovery::publication_settings_backup(files, clock, profile);
};

TEST_F(SettingsBackupTest, AnUpdateBacksTheSettingsUpUnderTheInstalledVersion) {
  write_settings(recovery::samples::settings());
  const auto installed = install_first();
  EXPECT_FALSE(fs::exists(store_path())) << "a first install has no installed build to back up for";

  ASSERT_EQ(update_over(installed), InstallOutcome::Ok);
  EXPECT_EQ(current_pointer_read(*store).value()->version, "0.2.16");
  const auto stored = recovery::backup_store_read(files, store->root_directory());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries[0].product_version, "0.2.15");
  EXPECT_FALSE(stored->entries[0].settings.contains("localGsiPort"));
}

// Each case spoils a copy of the valid sample in place, so that the refusal can only come from
// that one change. The lambdas capture nothing, which lets them convert to a plain function
// pointer.
struct BrokenSettings {
  const char* name;
  void (*spoil)(Json&);
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the bytes of the struct.
void PrintTo(const BrokenSettings& settings, std::ostream* out) { *out << settings.name; }

// The limits are passed by the least amount: 513 bytes against 512, and 1,000,001 against one
// million. The number is negative, so the case covers the size of a value and not just its upper
// end.
const BrokenSettings kBrokenSettings[] = {
    {"UnknownKey", [](Json& d) { d["theme"] = "dark"; }},
    {"NumberAboveOneMillion", [](Json& d) { d["widgets"][0]["opacity"] = -1'000'001; }},
    {"StringOver512Bytes", [](Json& d) { d["language"] = std::string(513, 'r'); }},
    {"Widget129",
     [](Json& d) {
       // Numbers 2 to 129 add 128 widgets to those the sample already holds, so a single widget in
       // the sample is enough to bring the list to 129.
       for (int i = 2; i <= 129; ++i) d["widgets"].push_back(recovery::samples::widget(i));
     }},
    {"LocalGsiPortZero", [](Json& d) { d["localGsiPort"] = 0; }},
};

// Each case on a fresh root: a refused attempt stays recorded and holds the accepted floor.
class BrokenSettingsTest : public SettingsBackupTest, public ::testing::WithParamInterface<BrokenSettings> {};

// The first install runs with valid settings and the file is spoilt afterwards, so the refusal
// belongs to the update. Comparing the pointer file as text also catches a rewrite that would name
// the same build.
TEST_P(BrokenSettingsTest, StopTheUpdateBeforeItPublishes) {
  write_settings(recovery::samples::settings());
  const auto installed = install_first();
  const std::string pointer = read_file(root / "current.json");
  Json document = recovery::samples::settings();
  GetParam().spoil(document);
  write_settings(document);
  EXPECT_EQ(update_over(installed), InstallOutcome::SettingsBackup);
  EXPECT_EQ(read_file(root / "current.json"), pointer);
  EXPECT_FALSE(fs::exists(store_path()));
  // The update was staged before its backup was asked for, so its transaction remains on disk in
  // that phase and never reached Directory.
  EXPECT_EQ(managed_install_transaction_read(*store).value()->phase, TransactionPhase::Staged);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Schema, BrokenSettingsTest, ::testing::ValuesIn(kBrokenSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// The same damaged build is repaired twice, first with spoilt and then with valid settings, so the
// settings alone decide between a refusal and a rewrite.
TEST_F(SettingsBackupTest, TheRepairBacksUpBeforeItRewritesAndStopsOnBadSettings) {
  write_settings(recovery::samples::settings());
  const auto installed = install_first();
  const fs::path exe = root / "versions" / ("3-" + first->artifact.sha256) / "corvane-overlay.exe";
  {
    // Opening for both reading and writing keeps the file's content; writing alone would empty it.
    // XOR with a non-zero value is sure to change the byte, and the length stays the same. The
    // block closes the file, so the read below sees the change.
    std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put(static_cast<char>(program[100] ^ 0x5a));
  }
  const std::string damaged = read_file(exe);
  ASSERT_NE(damaged, program);
  const Bytes artifact(program.begin(), program.end());

  Json spoilt = recovery::samples::settings();
  spoilt["localGsiPort"] = 0;
  write_settings(spoilt);
  EXPECT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact,
                                            recovery::repair_settings_backup(*context, profile, installed))
                .error(),
            InstallOutcome::SettingsBackup);
  EXPECT_EQ(read_file(exe), damaged) << "nothing is rewritten without a backup";

  write_settings(recovery::samples::settings());
  EXPECT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact,
                                            recovery::repair_settings_backup(*context, profile, installed))
                .value(),
            RepairResult::Repaired);
  EXPECT_EQ(read_file(exe), program);
  const auto stored = recovery::backup_store_read(files, store->root_directory());
  ASSERT_TRUE(stored);
  // One entry after two attempts shows that the refused one stored nothing.
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries[0].product_version, "0.2.15");
}

}  // namespace
}  // namespace zel::update

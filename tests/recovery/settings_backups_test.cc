/*
 * Exercises the settings backup store, the automatic backup and the user-facing recovery actions
 * against real files in a temporary home. Three fixtures build on each other: the first opens the
 * root folder that holds the store, the second adds a profile and its settings file, and the third
 * initializes that profile and runs actions. Settings are reduced to their portable keys and
 * identified by a digest, and the store keeps at most five such snapshots, newest first. Tests
 * compare file text before and after a call to prove that a refused operation wrote nothing.
 */
#include "recovery/settings_backups.h"
#include "recovery/recovery_error.h"
#include "recovery/settings_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "catalog/pinned_files.h"
#include "recovery/settings_samples.h"
#include "support/json_values.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::recovery {
namespace {

namespace fs = std::filesystem;
using records::Backups;
using Json = nlohmann::json;
using records::JsonValue;
using records::Snapshot;

// Portable settings that differ by their snap grid.
JsonValue portable(int grid) {
  Json settings = samples::settings();
  settings["snapGrid"] = grid;
  // These three keys belong to one computer and are kept out of backups. The digest is taken after
  // they are gone, so two computers with different ports but equal portable settings get the same
  // digest.
  for (const char* key : {"editMode", "localGsiPort", "dotaPath"}) settings.erase(key);
  return testing::value_of(settings);
}

// The digest is computed from the settings, so the result is valid as it stands. Tests that need a
// bad snapshot change one field afterwards, which leaves the old digest in place unless they
// recompute it.
Snapshot snapshot(int grid, std::uint64_t at = 1'700'000'000) {
  JsonValue settings = portable(grid);
  return Snapshot{1, "corvane-overlay", at, "0.2.15", *records::settings_sha256(settings), settings};
}

class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_path());
    ::chmod(root_path().c_str(), 0700);
    // The folder must exist before it can be opened. The handle lives in an optional because it
    // can only be filled here, and the helpers below dereference it, so none of them may run
    // before SetUp.
    auto opened = catalog::open_pinned_directory(os::LinuxFileSystem::instance(), root_path().string(), false, true);
    ASSERT_TRUE(opened);
    root.emplace(std::move(*opened));
  }

  fs::path root_path() const { return home.data() / "install-root"; }
  fs::path store_path() const { return root_path() / std::string(kBackupStoreName); }
  std::string store_text() const { return testing::read_file(store_path()); }
  // The inner block closes the stream, which flushes the text before chmod and before any read
  // that follows.
  void write_store(const std::string& text) {
    { std::ofstream(store_path(), std::ios::binary) << text; }
    ::chmod(store_path().c_str(), 0600);
  }
  void write_store(const Backups& backups) { write_store(*records::serialize_backups(backups)); }

  Result<Backups, BackupFailure> read() { return backup_store_read(os::LinuxFileSystem::instance(), *root); }
  Result<std::vector<Snapshot>, BackupFailure> add(int grid, std::string_view version = "0.2.16") {
    return backup_store_add(os::LinuxFileSystem::instance(), clock, *root, version, portable(grid));
  }
  // Returns the digests in stored order, so index 0 is the newest. It dereferences the read result
  // unchecked and therefore needs a store that reads successfully.
  std::vector<std::string> digests() {
    std::vector<std::string> out;
    const auto stored = read();
    for (const Snapshot& entry : stored->entries) out.push_back(entry.settings_sha256);
    return out;
  }

  testing::TempHome home;
  FakeClock clock;
  std::optional<catalog::PinnedDirectory> root;
};

TEST_F(BackupsTest, AMissingStoreIsEmptyAndTheFirstAddCreatesIt) {
  ASSERT_TRUE(read());
  EXPECT_TRUE(read()->entries.empty());
  const auto added = add(8, "0.2.16");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].product_version, "0.2.16");
  EXPECT_EQ((*added)[0].created_at_seconds, static_cast<std::uint64_t>(clock.unix_seconds()));
  // The file must hold exactly the serialized form of the list that add returned, so the caller's
  // view and the stored bytes cannot drift apart.
  EXPECT_EQ(store_text(), *records::serialize_backups(Backups{1, *added}));
  struct stat st{};
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(backup_list(*read()), (std::vector<BackupEntry>{{(*added)[0].settings_sha256,
                                                             (*added)[0].created_at_seconds, "0.2.16"}}));
}

TEST_F(BackupsTest, KeepsFiveDistinctNewestFirst) {
  for (int grid = 1; grid <= 5; ++grid) ASSERT_TRUE(add(grid));
  // Grids 1 to 5 were added in turn, so this list stands for grids 5, 4, 3, 2, 1. Adding 3 again
  // gives 3, 5, 4, 2, 1, and adding 6 then gives 6, 3, 5, 4, 2. Grid 1, at five[4], is the one
  // that drops out.
  const auto five = digests();
  ASSERT_EQ(five.size(), 5u);

  // The same settings as the third entry: that entry moves to the front, nothing grows.
  clock.advance(std::chrono::seconds(60));
  const auto again = add(3, "0.2.17");
  ASSERT_TRUE(again);
  EXPECT_EQ(digests(), (std::vector<std::string>{five[2], five[0], five[1], five[3], five[4]}));
  EXPECT_EQ((*again)[0].product_version, "0.2.17");
  EXPECT_EQ((*again)[0].created_at_seconds, static_cast<std::uint64_t>(clock.unix_seconds()));

  // A sixth distinct one drops the oldest.
  ASSERT_TRUE(add(6));
  const auto after = digests();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], *records::settings_sha256(portable(6)));
  EXPECT_EQ(std::find(after.begin(), after.end(), five[4]), after.end());
}

// Each case breaks one rule and keeps the rest of the store valid, so a failure points at the rule
// that is named. Adding has to fail as well: a store that cannot be verified must not be replaced
// by a fresh one, which would lose its contents.
TEST_F(BackupsTest, ABadStoreBlocksReadsAndAddsAndStaysUntouched) {
  Backups six{1, {}};
  for (int grid = 1; grid <= 6; ++grid) six.entries.push_back(snapshot(grid));
  Backups version_two{2, {snapshot(1)}};
  Backups wrong_digest{1, {snapshot(1)}};
  wrong_digest.entries[0].settings_sha256 = snapshot(2).settings_sha256;
  Backups machine_key{1, {snapshot(1)}};
  machine_key.entries[0].settings.set("localGsiPort", 31978);
  // The digest is recomputed over the changed settings. Without this the entry would already be
  // refused for its digest, and the machine key rule would go untested.
  machine_key.entries[0].settings_sha256 = *records::settings_sha256(machine_key.entries[0].settings);
  Backups bad_version{1, {snapshot(1)}};
  bad_version.entries[0].product_version = "v1";
  std::string seventh_key = *records::serialize_backups(Backups{1, {snapshot(1)}});
  // The text ends with the closers of the entry, the list and the store, three characters in all.
  // Inserting before them puts the extra key inside the entry, after its last member.
  seventh_key.insert(seventh_key.size() - 3, R"(,"note":1)");

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"six entries", *records::serialize_backups(six)},
      {"schema version 2", *records::serialize_backups(version_two)},
      {"a digest that does not match", *records::serialize_backups(wrong_digest)},
      {"settings with a machine key", *records::serialize_backups(machine_key)},
      {"a version that is no version", *records::serialize_backups(bad_version)},
      {"an entry with a seventh key", seventh_key},
      {"no JSON", "{"},
  };
  for (const auto& c : cases) {
    write_store(c.text);
    EXPECT_EQ(read().error(), BackupFailure::Verification) << c.name;
    EXPECT_EQ(add(9).error(), BackupFailure::Verification) << c.name;
    EXPECT_EQ(store_text(), c.text) << c.name;
  }
}

TEST_F(BackupsTest, AStoreOverItsCapIsAStorageFailure) {
  // One byte over the cap gives Storage, whereas content that can be read but breaks a rule gives
  // Verification. The size therefore has to be judged before the text is parsed.
  write_store(std::string(kMaxBackupStoreBytes + 1, ' '));
  EXPECT_EQ(read().error(), BackupFailure::Storage);
}

TEST_F(BackupsTest, AClockBefore1970MakesEveryAddUnavailable) {
  // Creation times are stored as unsigned seconds since 1970, so -1 has no valid value. The add
  // has to stop before it creates the store file.
  clock.set_system(Clock::SystemTime(std::chrono::seconds(-1)));
  EXPECT_EQ(add(1).error(), BackupFailure::Unavailable);
  EXPECT_FALSE(fs::exists(store_path()));
}

class AutomaticBackupTest : public BackupsTest {
 protected:
  fs::path settings_path() const { return home.data() / "Corvane" / "settings.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(settings_path().parent_path());
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  // Passing nullopt stands for a computer with nothing installed. The version of the identity
  // becomes the product version of the snapshot.
  Result<void, BackupFailure> backup(const std::optional<records::InstalledIdentity>& installed) {
    return recovery_backup_settings(os::LinuxFileSystem::instance(), clock, profile, *root, installed);
  }
  static records::InstalledIdentity installed(std::string version) {
    records::InstalledIdentity identity;
    identity.version = std::move(version);
    return identity;
  }

  RecoveryProfile profile;
};

// Having nothing to back up counts as success: a missing profile folder or no installed version
// returns without creating a store. Only an uninitialized profile is an error at this stage, which
// is why the first call comes before init.
TEST_F(AutomaticBackupTest, BacksUpTheCurrentSettingsUnderTheInstalledVersion) {
  EXPECT_EQ(backup(installed("0.2.15")).error(), BackupFailure::Unavailable) << "no profile yet";
  ASSERT_TRUE(profile.init(home.data()));
  EXPECT_TRUE(backup(installed("0.2.15"))) << "no profile folder";
  write_settings(samples::settings().dump());
  EXPECT_TRUE(backup(std::nullopt)) << "nothing installed";
  EXPECT_FALSE(fs::exists(store_path()));

  ASSERT_TRUE(backup(installed("0.2.15")));
  const auto stored = read();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries[0].product_version, "0.2.15");
  // The sample document has a snap grid of 8, so the stored settings must equal portable(8), with
  // the three machine keys stripped.
  EXPECT_EQ(stored->entries[0].settings, portable(8));

  const std::string before = store_text();
  Json invalid = samples::settings();
  // Port 0 makes the document invalid although that key would not be part of the backup. The whole
  // file is checked before it is reduced to its portable keys.
  invalid["localGsiPort"] = 0;
  write_settings(invalid.dump());
  EXPECT_EQ(backup(installed("0.2.15")).error(), BackupFailure::Verification);
  EXPECT_EQ(store_text(), before);
}

}  // namespace
}  // namespace zel::recovery

namespace zel::recovery {
namespace {

class SettingsActionTest : public AutomaticBackupTest {
 protected:
  void SetUp() override {
    // The base SetUp opens the root folder that every action needs, and an override does not call
    // it by itself.
    AutomaticBackupTest::SetUp();
    ASSERT_TRUE(profile.init(home.data()));
  }
  Result<records::RecoveryResponse, BackupFailure> act(SettingsActionKind kind, std::string text = {}) {
    return recovery_settings_action(os::LinuxFileSystem::instance(), clock, profile, *root, "0.2.15",
                                    SettingsAction{kind, std::move(text)});
  }
  std::string settings_text() const { return testing::read_file(settings_path()); }
  Json settings_now() const { return Json::parse(settings_text()); }
  // This computer's settings: its own port and path, and a member no backup carries.
  Json local(int grid) const {
    Json document = samples::settings();
    document["snapGrid"] = grid;
    document["localGsiPort"] = 40000;
    document["dotaPath"] = "/games/dota 2";
    document["editMode"] = true;
    return document;
  }
};

// Neither a settings file nor a store exists here. Listing still succeeds, with an empty list and
// no data, because a missing store counts as empty.
TEST_F(SettingsActionTest, ListNeedsNoSettings) {
  const auto listed = act(SettingsActionKind::List);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (records::RecoveryResponse{"ready", "0.2.15", {}, std::nullopt}));
}

TEST_F(SettingsActionTest, ListRefusesASixEntryStoreWithoutTouchingIt) {
  Backups six{1, {}};
  for (int grid = 1; grid <= 6; ++grid) six.entries.push_back(snapshot(grid));
  write_store(six);
  const std::string before = store_text();
  // The current settings are valid, so the six-entry store is the only reason left for Backup and
  // Export to fail.
  write_settings(local(8).dump());
  for (SettingsActionKind kind : {SettingsActionKind::List, SettingsActionKind::Backup, SettingsActionKind::Export})
    EXPECT_EQ(act(kind).error(), BackupFailure::Verification);
  EXPECT_EQ(store_text(), before);
}

// The two missing cases differ: without the profile folder the result is Unavailable, while a
// folder without settings.json gives Verification. The last document is good JSON but lacks the
// other required members, so parsing alone is not enough.
TEST_F(SettingsActionTest, EveryOtherActionNeedsValidCurrentSettings) {
  fs::remove_all(settings_path().parent_path());
  EXPECT_EQ(act(SettingsActionKind::Backup).error(), BackupFailure::Unavailable);
  fs::create_directories(settings_path().parent_path());
  EXPECT_EQ(act(SettingsActionKind::Backup).error(), BackupFailure::Verification);
  EXPECT_EQ(act(SettingsActionKind::PreviewImport, *records::serialize_snapshot_pretty(snapshot(1))).error(),
            BackupFailure::Verification);
  write_settings(R"({"snapGrid":8})");
  EXPECT_EQ(act(SettingsActionKind::Export).error(), BackupFailure::Verification);
}

TEST_F(SettingsActionTest, BackingUpTwiceKeepsOneEntry) {
  write_settings(local(8).dump());
  ASSERT_TRUE(act(SettingsActionKind::Backup));
  clock.advance(std::chrono::seconds(5));
  const auto second = act(SettingsActionKind::Backup);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "backedUp");
  ASSERT_EQ(second->backups.size(), 1u);
  // The second backup has the same digest, so it refreshes the existing entry, whose time moves on
  // by the five seconds the clock advanced.
  EXPECT_EQ(second->backups[0].created_at_seconds, static_cast<std::uint64_t>(clock.unix_seconds()));
}

// The store lists grids 1 to 5 in that order, and position decides age, so grid 5 is the oldest.
// Restoring it first backs up the current grid 40, leaving 40, 1, 2, 3, 4. The entry being
// restored is pushed out by that very backup, so its settings must be taken from the store
// beforehand.
TEST_F(SettingsActionTest, RestoreKeepsThisComputersKeysAndBacksUpFirst) {
  Backups five{1, {}};
  for (int grid = 1; grid <= 5; ++grid) five.entries.push_back(snapshot(grid));
  write_store(five);
  write_settings(local(40).dump());
  const std::string oldest = five.entries[4].settings_sha256;

  // An id must match the stored lowercase digest exactly. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  std::string upper = oldest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(act(SettingsActionKind::Restore, upper).error(), BackupFailure::Verification);
  // A well-formed digest that no entry has is refused too. Both refusals come before the backup
  // step, or the later checks on the list would see its effect.
  EXPECT_EQ(act(SettingsActionKind::Restore, snapshot(9).settings_sha256).error(), BackupFailure::Verification);

  const auto restored = act(SettingsActionKind::Restore, oldest);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, "restored");
  ASSERT_EQ(restored->backups.size(), 5u);
  EXPECT_EQ(restored->backups[0].id, *records::settings_sha256(portable(40)));
  EXPECT_NE(restored->backups.back().id, oldest) << "the backup pushed the restored entry out";

  const Json now = settings_now();
  // The snap grid comes from the restored entry, while the port, path and edit mode stay as this
  // computer had them.
  EXPECT_EQ(now["snapGrid"], 5);
  EXPECT_EQ(now["localGsiPort"], 40000);
  EXPECT_EQ(now["dotaPath"], "/games/dota 2");
  EXPECT_EQ(now["editMode"], true);
  EXPECT_TRUE(settings_text().starts_with("{\n  \"builds\": {"));
}

TEST_F(SettingsActionTest, AnExportImportsUnchanged) {
  write_settings(local(12).dump());
  const auto exported = act(SettingsActionKind::Export);
  ASSERT_TRUE(exported);
  ASSERT_TRUE(exported->data);
  EXPECT_EQ(exported->status, "exported");
  EXPECT_TRUE(exported->data->starts_with("{\n  \"schemaVersion\": 1,\n  \"productKey\": \"corvane-overlay\","));

  write_settings(local(20).dump());
  const std::string before = settings_text();
  // Preview runs the same validation as Import but writes neither the settings nor the store. The
  // missing store below also shows that Export made no backup.
  const auto preview = act(SettingsActionKind::PreviewImport, *exported->data);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, (records::RecoveryResponse{"importPreview", "0.2.15", {}, std::nullopt}));
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(fs::exists(store_path()));

  const auto imported = act(SettingsActionKind::Import, *exported->data);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, "imported");
  ASSERT_EQ(imported->backups.size(), 1u);
  // Import saves the replaced settings, grid 20, before grid 12 takes over. Port 40000 survives
  // because the exported snapshot carries no machine keys.
  EXPECT_EQ(imported->backups[0].id, *records::settings_sha256(portable(20)));
  EXPECT_EQ(settings_now()["snapGrid"], 12);
  EXPECT_EQ(settings_now()["localGsiPort"], 40000);
}

TEST_F(SettingsActionTest, AnImportThatIsNotThisProductsSnapshotChangesNothing) {
  write_settings(local(20).dump());
  const std::string before = settings_text();
  Snapshot edited = snapshot(3);
  // The settings are still those of grid 3 but carry the digest of grid 4, as if the text had been
  // edited after export.
  edited.settings_sha256 = snapshot(4).settings_sha256;
  Snapshot other = snapshot(3);
  other.product_key = "other-overlay";
  std::string at_limit = *records::serialize_snapshot_pretty(snapshot(3));
  // Trailing blanks are legal in JSON, so padding changes the size and nothing else. The snapshot
  // is valid at exactly kMaxImportBytes and refused one byte later.
  at_limit.resize(kMaxImportBytes, ' ');

  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"an edited digest", *records::serialize_snapshot_pretty(edited), false},
      {"another product", *records::serialize_snapshot_pretty(other), false},
      {"not JSON", "{", false},
      {"exactly the limit", at_limit, true},
      {"one byte over the limit", at_limit + " ", false},
  };
  for (const auto& c : cases) {
    const auto preview = act(SettingsActionKind::PreviewImport, c.text);
    EXPECT_EQ(preview.has_value(), c.valid) << c.name;
    // Only refused texts are passed to Import. The valid one would replace the settings and create
    // a store, and the two checks after the loop would fail.
    if (!c.valid) {
      EXPECT_EQ(act(SettingsActionKind::Import, c.text).error(), BackupFailure::Verification) << c.name;
    }
  }
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(fs::exists(store_path()));
}

}  // namespace
}  // namespace zel::recovery

namespace zel::recovery {
namespace {

// Unavailable and Storage share one word, so the interface cannot tell them apart. The expected
// texts include the quotes because each error is serialized as a plain JSON string, not as an
// object.
TEST(RecoveryErrorTest, SettingsFailuresReachTheInterfaceAsBareWords) {
  const struct {
    BackupFailure failure;
    const char* json;
  } cases[] = {{BackupFailure::Verification, R"("invalidConfiguration")"},
               {BackupFailure::Unavailable, R"("unavailable")"},
               {BackupFailure::Storage, R"("unavailable")"}};
  for (const auto& c : cases) EXPECT_EQ(recovery_error_serialize(recovery_error_of(c.failure)), c.json);
  EXPECT_EQ(recovery_error_serialize(RecoveryError::Busy), R"("busy")");
  EXPECT_EQ(recovery_error_serialize(RecoveryError::RepairRequired), R"("repairRequired")");
}

}  // namespace
}  // namespace zel::recovery

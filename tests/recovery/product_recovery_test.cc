// The recovery command end to end: through the dispatcher, over a real managed root with an
// installed build, the overlay's settings in a profile folder, and the release's artifact served
// by the test platform.
#include "recovery/product_recovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/dispatcher.h"
#include "recovery/settings_actions.h"
#include "recovery/settings_samples.h"
#include "state/managed_state.h"
#include "support/fake_platform.h"
#include "update/accepted_sequence.h"
#include "update/installed_build.h"
#include "update/maintenance.h"
#include "update/repair_download.h"
#include "support/json_values.h"
#include "update/update_test.h"

namespace zel::recovery {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Reply;
using update::InstallOutcome;
using update::Outcome;
using zel::testing::read_file;
using zel::testing::write_file;

// The update runtime as the command sees it: the managed root it lends out and a record of the
// status rebuilds it was asked for.
class TestRuntime : public ManagedProductCare {
 public:
  // Throwing from here ends the command's job before it can answer, which is how the tests reach
  // that path.
  std::shared_ptr<const update::ManagedRootContext> managed_root() const override {
    if (broken) throw std::runtime_error("the runtime broke down");
    return context;
  }
  const RecoveryProfile& recovery_profile() const override { return profile; }
  std::filesystem::path download_ca_file() const override { return ca_file; }
  // Notes the call before returning the chosen result, so a rebuild made to fail is recorded too.
  bool update_state_restore(const std::optional<records::UpdateJournalRecord>& journal, std::uint64_t now_seconds,
                            bool clear_pending_job) override {
    // Commands run on the pool, so the list may be written from a thread other than the test's.
    std::lock_guard lock(mutex);
    restores.push_back({journal.has_value(), now_seconds, clear_pending_job});
    return restore_succeeds;
  }

  // Keeps whether there was a journal, not its content, along with the other two arguments.
  struct Restore {
    bool had_journal;
    std::uint64_t now;
    bool cleared_job;
  };
  // May be null, which stands for a runtime that has no managed root to lend.
  std::shared_ptr<const update::ManagedRootContext> context;
  RecoveryProfile profile;
  fs::path ca_file;
  std::mutex mutex;
  std::vector<Restore> restores;
  bool restore_succeeds = true;
  bool broken = false;
};

// Adds to the update fixture a platform server, a managed root with its store, a profile folder
// and a command host. Nothing is installed at first; tests that need a build call install_first().
class ProductRecoveryTest : public update::UpdateTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(care->profile.init(data));
    care->ca_file = platform.ca_file();
    care->context = context;
    // Registered under the interface type, not as TestRuntime, so that a lookup by that interface
    // finds it.
    managed.manage<ManagedProductCare>(care);
  }

  update::ReleaseSource platform_source() const {
    auto built = update::build_release_source(
        platform.base_url() + "/corvane/stable-v3.json", platform.base_url() + "/corvane/",
        records::base64_encode(update::bytes_of(signers.artifact_key.public_key_file())), update::kMaxArtifactBytes);
    // Called from a member initializer, where a gtest assertion could not stop the test, so it
    // throws.
    if (!built) throw std::runtime_error("platform release source");
    return *built;
  }

  records::InstalledIdentity install_first() {
    // The qualification callback says yes without running anything, so the build is installed on
    // the strength of its manifest and bytes.
    return update::install_qualified(store, *context, first, program,
                                     [](const catalog::PinnedDirectory&, const update::Baseline&) { return true; });
  }
  // The version folder is named by release sequence and artifact digest; the 3 matches the
  // sequence given to the first manifest.
  fs::path executable() const { return root / "versions" / ("3-" + first->artifact.sha256) / "corvane-overlay.exe"; }
  void damage_executable() {
    // Opening for both reading and writing keeps the content; writing alone would empty the file.
    std::fstream file(executable(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    // XOR with a nonzero value is certain to change the byte, and the length stays as it was, so
    // the damage shows in the content alone.
    file.put(static_cast<char>(program[100] ^ 0x5a));
  }
  void serve_artifact(Reply reply) { platform.route("GET", "/corvane/corvane-overlay.exe", std::move(reply)); }
  // Counts requests of every kind, so a result of 0 means that the platform was not contacted at
  // all.
  std::size_t artifact_requests() const { return platform.requests().size(); }

  fs::path settings_path() const { return data / "Corvane" / "settings.json"; }
  void write_settings(const Json& document) {
    make_folder(settings_path().parent_path());
    write_file(settings_path(), document.dump());
  }

  // One call of the command through the dispatcher, waiting for its answer.
  lib::CommandAnswer recover_with(const Json& operation, std::string_view label = "launcher") {
    const Json args = {{"request", {{"productKey", "corvane-overlay"}, {"operation", operation}}}};
    auto document = records::JsonDocument::parse(args.dump());
    EXPECT_TRUE(document);
    // The call carries a value from inside the document, so the document travels with it and stays
    // alive until the job is done.
    auto shared = std::make_shared<const records::JsonDocument>(std::move(*document));
    // Shared with the answer callback, which may run on another thread.
    auto answered = std::make_shared<std::promise<lib::CommandAnswer>>();
    auto future = answered->get_future();
    lib::CommandCall call{"product_recovery", shared, shared->root(), std::string(label),
                          [answered](lib::CommandAnswer answer) { answered->set_value(std::move(answer)); }};
    // Dispatching just confirms that the command is taken; the outcome arrives through the
    // callback.
    EXPECT_TRUE(lib::dispatch_command(host, std::move(call)));
    // The wait is bounded so that a missing answer is reported as a failure here.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  lib::CommandAnswer recover(std::string_view action) { return recover_with(Json{{"action", action}}); }
  // The failure word, or the success's text when it did not fail.
  std::string failure(const lib::CommandAnswer& answer) { return answer.ok ? "ok: " + answer.json : answer.json; }

  // Members are initialized in this order, and later ones use earlier ones: the manifest needs the
  // program, and the context needs the platform's address and the store. Keep the order when
  // adding members.
  testing::FakePlatform platform;
  const std::string program = update::fixture(ZEL_CATALOG_FIXTURES, "program");
  // Sequence 3 and version 0.2.15 are what the tests expect in paths and answers.
  const update::ManifestRef first =
      std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  std::shared_ptr<update::ManagedRootStore> store = make_store(files);
  std::shared_ptr<update::ManagedRootContext> context = std::make_shared<update::ManagedRootContext>(
      update::managed_root_handle_new(store, 1).value(), platform_source(), store, std::nullopt,
      signers.trusted_manifest_key());
  fs::path data = make_folder(base / "data");
  std::shared_ptr<TestRuntime> care = std::make_shared<TestRuntime>();
  state::ManagedState managed;
  Runtime pool{2, 4};
  // Built from the managed state and the pool, so it has to be declared after both.
  lib::CommandHost host{managed, pool, nullptr, nullptr};
};

TEST(RecoveryErrorOf, MapsEveryEngineOutcomeByTheOneTable) {
  // Several outcomes share a word, as the interface tells fewer failures apart than the engine.
  // Even Ok has an entry, so the mapping is defined for it as well.
  const struct {
    Outcome outcome;
    RecoveryError error;
  } cases[] = {
      {InstallOutcome::Unavailable, RecoveryError::Unavailable},
      {InstallOutcome::Verification, RecoveryError::InvalidConfiguration},
      {InstallOutcome::Conflict, RecoveryError::Busy},
      {InstallOutcome::Storage, RecoveryError::Unavailable},
      {InstallOutcome::SettingsBackup, RecoveryError::Unavailable},
      {InstallOutcome::RepairRequired, RecoveryError::RepairRequired},
      {InstallOutcome::Ok, RecoveryError::Unavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recovery_error_of(c.outcome), c.error) << update::kInstallOutcomeWords.to_string(c.outcome);
}

// What the engine knows of a failure's cause reaches the interface as an object beside the word;
// without a cause the word stays bare, as every page before knew it.
TEST(RecoveryErrorOf, ACauseComesWithItsWordAsAnObject) {
  // The cause can override the word of the outcome: Verification alone gives invalidConfiguration,
  // but with an unavailable release it becomes unavailable. Strangers keeps invalidConfiguration
  // and adds a list of entries, present even when empty.
  const struct {
    Outcome outcome;
    const char* json;
  } cases[] = {
      {InstallOutcome::Storage, R"("unavailable")"},
      {Outcome(InstallOutcome::Storage).because(update::OutcomeCause::ReadOnly),
       R"({"error":"unavailable","reason":"readOnly"})"},
      {Outcome(InstallOutcome::Unavailable).because(update::OutcomeCause::ReleaseUnavailable),
       R"({"error":"unavailable","reason":"releaseUnavailable"})"},
      {Outcome(InstallOutcome::Verification).as(InstallOutcome::Storage).because(update::OutcomeCause::RootUnavailable),
       R"({"error":"unavailable","reason":"rootUnavailable"})"},
      {Outcome(InstallOutcome::Verification).because(update::OutcomeCause::Strangers),
       R"({"error":"invalidConfiguration","reason":"strangers","entries":[]})"},
      // Whichever step met it, a disk that refuses writes or a release that cannot be had is
      // "unavailable".
      {Outcome(InstallOutcome::Verification).because(update::OutcomeCause::ReleaseUnavailable),
       R"({"error":"unavailable","reason":"releaseUnavailable"})"},
      {Outcome(InstallOutcome::RepairRequired).because(update::OutcomeCause::ReadOnly),
       R"({"error":"unavailable","reason":"readOnly"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_error_serialize(recovery_error_of(c.outcome)), c.json);

  RecoveryFailure strangers(RecoveryError::InvalidConfiguration, RefusalReason::Strangers);
  // The second name has quotes in it, to show that entries are escaped as JSON strings.
  strangers.entries = {"versions/junk", "versions/note \"1\".txt"};
  EXPECT_EQ(recovery_error_serialize(strangers),
            R"({"error":"invalidConfiguration","reason":"strangers","entries":["versions/junk","versions/note \"1\".txt"]})");
  // A long list is cut to its bound and says how many more there are.
  strangers.entries.clear();
  // Gives versions/100 to versions/121. Twenty are kept, up to 119; the two cut off join the three
  // already counted in more, which makes 5.
  for (int i = 0; i < 22; ++i) strangers.entries.push_back("versions/" + std::to_string(100 + i));
  strangers.more = 3;
  const std::string cut = recovery_error_serialize(strangers);
  EXPECT_NE(cut.find(R"("versions/119"],"more":5})"), std::string::npos) << cut;
  // The first entry past the bound must not appear anywhere in the text.
  EXPECT_EQ(cut.find("versions/120"), std::string::npos) << cut;
}

TEST_F(ProductRecoveryTest, NothingIsDoneForAnotherWindowARuntimeWithoutRootOrNoInstall) {
  EXPECT_EQ(failure(recover("list")), R"("unavailable")") << "no current install, so even list";
  install_first();
  // Kept to show that the refused uninstall below leaves the pointer byte for byte as it was.
  const std::string pointer = read_file(root / "current.json");
  // A valid action on an installed build, refused because of the calling window's label alone.
  EXPECT_EQ(failure(recover_with(Json{{"action", "uninstall"}}, "launcher-preview")), R"("unavailable")");
  EXPECT_EQ(read_file(root / "current.json"), pointer);
  // The build is still on disk; what is gone is the root the runtime lends out.
  care->context = nullptr;
  EXPECT_EQ(failure(recover("verify")), R"("unavailable")");
  EXPECT_TRUE(care->restores.empty());
  EXPECT_EQ(artifact_requests(), 0u);
}

TEST_F(ProductRecoveryTest, AJobThatEndsWithoutAnAnswerIsUnavailable) {
  install_first();
  // Set after the install, so that the exception comes from the command's own request for the
  // root.
  care->broken = true;
  for (const char* action : {"verify", "repair"}) EXPECT_EQ(failure(recover(action)), R"("unavailable")") << action;
}

TEST_F(ProductRecoveryTest, VerifyAndListAnswerWithTheInstalledVersion) {
  install_first();
  EXPECT_EQ(recover("verify").json, R"({"status":"verified","version":"0.2.15","backups":[]})");
  EXPECT_EQ(recover("list").json, R"({"status":"ready","version":"0.2.15","backups":[]})");
  // From here the same verify call has to report the damage in its status, with the version still
  // named, because the pointer is intact.
  damage_executable();
  const auto damaged = recover("verify");
  EXPECT_TRUE(damaged.ok) << "a damaged build is a finding, not a failure";
  EXPECT_EQ(damaged.json, R"({"status":"repairRequired","version":"0.2.15","backups":[]})");
}

TEST_F(ProductRecoveryTest, TheManualReportSeesTheInstalledVersionOnly) {
  EXPECT_EQ(care->installed_overlay_version(), std::nullopt) << "nothing installed";
  install_first();
  EXPECT_EQ(care->installed_overlay_version(), "0.2.15");
  // The pointer still names 0.2.15, but the build behind it no longer matches, so no version is
  // given.
  damage_executable();
  EXPECT_EQ(care->installed_overlay_version(), std::nullopt) << "a build that does not resolve has no detail";
  care->context = nullptr;
  EXPECT_EQ(care->installed_overlay_version(), std::nullopt);
}

TEST_F(ProductRecoveryTest, UninstallAnswersOnlyItsStatusAndRebuildsTheRuntimesState) {
  install_first();
  // Taken before the call and compared again after it, which brackets the time handed to the
  // rebuild without a fixed clock.
  const auto before = static_cast<std::uint64_t>(SystemClock::instance().unix_seconds());
  const auto removed = recover("uninstall");
  ASSERT_TRUE(removed.ok) << removed.json;
  EXPECT_EQ(removed.json, R"({"status":"uninstalled","backups":[]})");
  EXPECT_FALSE(fs::exists(root / "current.json"));
  ASSERT_EQ(care->restores.size(), 1u);
  // After an uninstall the rebuild gets no journal and is told to clear the pending job, so no
  // status of the removed build lives on.
  EXPECT_FALSE(care->restores[0].had_journal);
  EXPECT_TRUE(care->restores[0].cleared_job);
  EXPECT_GE(care->restores[0].now, before);
  EXPECT_LE(care->restores[0].now, static_cast<std::uint64_t>(SystemClock::instance().unix_seconds()));
}

TEST_F(ProductRecoveryTest, AFailedStatusRebuildIsUnavailableButTheRemovalStands) {
  install_first();
  care->restore_succeeds = false;
  // The removal comes before the rebuild, so the caller can see a failure although the build is
  // gone. It is not rolled back.
  EXPECT_EQ(failure(recover("uninstall")), R"("unavailable")");
  EXPECT_FALSE(fs::exists(root / "current.json"));
}

TEST_F(ProductRecoveryTest, SettingsActionsWorkOnTheProfilesSettings) {
  install_first();
  Json local = samples::settings();
  // The grid is the setting that will be changed and restored. The other three are the keys that a
  // portable copy leaves out, as the six-entry test below shows, so they have to survive the
  // restore from the current file.
  local["snapGrid"] = 40;
  local["localGsiPort"] = 40000;
  local["dotaPath"] = "/games/dota 2";
  local["editMode"] = true;
  write_settings(local);

  const auto backed_up = recover("backup");
  ASSERT_TRUE(backed_up.ok) << backed_up.json;
  // There is one backup so far, so the first entry is the one just made.
  const std::string id = nlohmann::json::parse(backed_up.json)["backups"][0]["id"];
  // Only the grid moves to 16; seeing 40 again after the restore proves that it came from the
  // backup.
  local["snapGrid"] = 16;
  write_settings(local);
  const auto restored = recover_with(Json{{"backupId", id}, {"action", "restore"}});
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(nlohmann::json::parse(restored.json)["status"], "restored");
  const Json now = Json::parse(read_file(settings_path()));
  EXPECT_EQ(now["snapGrid"], 40);
  EXPECT_EQ(now["localGsiPort"], 40000);
  EXPECT_EQ(now["dotaPath"], "/games/dota 2");
  EXPECT_EQ(now["editMode"], true);

  const std::string before = read_file(settings_path());
  // One byte above the import limit, refused before the settings file is touched.
  EXPECT_EQ(failure(recover_with(Json{{"action", "import"}, {"data", std::string(kMaxImportBytes + 1, ' ')}})),
            R"("invalidConfiguration")");
  // Has the length and letters of a digest but matches no backup, so it is the lookup that fails.
  EXPECT_EQ(failure(recover_with(Json{{"action", "restore"}, {"backupId", std::string(64, 'f')}})),
            R"("invalidConfiguration")");
  EXPECT_EQ(read_file(settings_path()), before);

  // A missing file and a missing folder give different words: the export below cannot use the
  // settings, while the backup after it cannot reach the profile folder at all.
  fs::remove(settings_path());
  EXPECT_EQ(failure(recover("export")), R"("invalidConfiguration")");
  fs::remove_all(settings_path().parent_path());
  EXPECT_EQ(failure(recover("backup")), R"("unavailable")");
  EXPECT_TRUE(care->restores.empty()) << "settings actions leave the runtime's status alone";
}

TEST_F(ProductRecoveryTest, RepairOfAnIntactBuildStillDownloadsAndAnswersVerified) {
  install_first();
  serve_artifact(Reply{200, {}, program});
  const std::string before = read_file(executable());
  EXPECT_EQ(recover("repair").json, R"({"status":"verified","version":"0.2.15","backups":[]})");
  // Repair fetches the release even when the build is intact, so one request is expected here too.
  EXPECT_EQ(artifact_requests(), 1u);
  EXPECT_EQ(read_file(executable()), before);
  ASSERT_EQ(care->restores.size(), 1u) << "the status is refreshed after a repair, whatever it found";
  // Unlike an uninstall, a repair leaves the pending job in place.
  EXPECT_FALSE(care->restores[0].cleared_job);
}

TEST_F(ProductRecoveryTest, RepairRewritesADamagedBuildAfterBackingTheSettingsUp) {
  install_first();
  // Gives the repair something to back up; the store file checked below is made by no other step
  // of this test.
  write_settings(samples::settings());
  damage_executable();
  serve_artifact(Reply{200, {}, program});
  const auto repaired = recover("repair");
  EXPECT_EQ(repaired.json, R"({"status":"repaired","version":"0.2.15","backups":[]})");
  EXPECT_EQ(read_file(executable()), program);
  EXPECT_TRUE(fs::exists(root / "overlay-config-backups.v1.json"));
  EXPECT_EQ(care->restores.size(), 1u);
  // A separate verify confirms the repair from disk instead of trusting the answer.
  EXPECT_EQ(recover("verify").json, R"({"status":"verified","version":"0.2.15","backups":[]})");
}

TEST_F(ProductRecoveryTest, RepairIsBusyWhileTheBuildRunsAndAsksNothingOfThePlatform) {
  const auto installed = install_first();
  damage_executable();
  serve_artifact(Reply{200, {}, program});
  // Marks the installed build as in use, just as a running overlay would.
  ASSERT_TRUE(update::user_run_reserve(context->record(), installed));
  EXPECT_EQ(failure(recover("repair")), R"("busy")");
  // The check for a running build comes before the download, so the artifact that is ready to be
  // served is not asked for.
  EXPECT_EQ(artifact_requests(), 0u);
  EXPECT_TRUE(care->restores.empty());
}

TEST_F(ProductRecoveryTest, ABuildPublishedDuringTheDownloadMakesTheRepairBusy) {
  const auto installed = install_first();
  const std::string next = update::fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const auto second = std::make_shared<const records::ReleaseManifest>(signers.manifest(next, 4, "0.2.16"));
  // Takes the place of the download: it installs 0.2.16 and then returns the correct bytes of
  // 0.2.15. The bytes would pass, so the moved pointer is what has to stop the repair.
  const ArtifactFetch publishing_meanwhile = [&](const update::ManagedRootContext&, const records::ReleaseManifest&) {
    EXPECT_TRUE(update::install_release(store, *context, second, next, installed));
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(program.begin(), program.end()));
  };
  // Called directly rather than through the dispatcher, because the fetch function can be handed
  // in here.
  const auto repaired = managed_product_repair_action(*care, publishing_meanwhile);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), RecoveryError::Busy);
  // The newer build must still be current; writing the old one back would undo an update.
  EXPECT_EQ(update::current_pointer_read(*store).value()->version, "0.2.16");
  EXPECT_TRUE(care->restores.empty());
}

TEST_F(ProductRecoveryTest, ASixEntryStoreIsRefusedAndLeftAsItIs) {
  install_first();
  records::Backups six{1, {}};
  for (int grid = 1; grid <= 6; ++grid) {
    Json settings = samples::settings();
    settings["snapGrid"] = grid;
    // These keys belong to one machine's settings and are not part of a portable copy.
    for (const char* key : {"editMode", "localGsiPort", "dotaPath"}) settings.erase(key);
    const records::JsonValue portable = testing::value_of(settings);
    // Each entry carries the true digest of its own settings, and the grid makes all six differ,
    // so the number of entries is what is wrong with the store.
    six.entries.push_back(
        {1, "corvane-overlay", 1'700'000'000, "0.2.15", *records::settings_sha256(portable), portable});
  }
  const std::string text = *records::serialize_backups(six);
  write_file(root / "overlay-config-backups.v1.json", text);
  EXPECT_EQ(failure(recover("list")), R"("invalidConfiguration")");
  // The store is not cut down to fit: the refusal leaves the text exactly as it was.
  EXPECT_EQ(read_file(root / "overlay-config-backups.v1.json"), text);
}

TEST_F(ProductRecoveryTest, AnArtifactThatIsNotExactlyTheReleaseLeavesTheBuildUntouched) {
  install_first();
  damage_executable();
  const std::string damaged = read_file(executable());
  // Sends the right bytes but declares one more, so the header disagrees with the release.
  Reply longer_declared{200, {}, program};
  longer_declared.declared_length = program.size() + 1;
  // Points at the same server, which shows that a redirect is refused even without a change of
  // host.
  Reply moved{302, {{"Location", platform.base_url() + "/corvane/other.exe"}}, ""};
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"one byte more", Reply{200, {}, program + "x"}},
      {"a declared length other than the release's", longer_declared},
      {"a redirect", moved},
      {"partial content", Reply{206, {}, program}},
      {"not found", Reply{404, {}, ""}},
      {"other bytes of the same length", Reply{200, {}, std::string(program.size(), 'x')}},
  };
  for (const auto& c : cases) {
    // Replaces the reply of the round before. The build is still damaged from the start, as no
    // round may have changed it.
    serve_artifact(c.reply);
    EXPECT_EQ(failure(recover("repair")), R"({"error":"unavailable","reason":"releaseUnavailable"})") << c.name;
    // Compares with the damaged bytes: a refused download must not leave a partly written
    // executable either.
    EXPECT_EQ(read_file(executable()), damaged) << c.name;
  }
  EXPECT_TRUE(care->restores.empty());
}

TEST_F(ProductRecoveryTest, TheDownloadTakesExactlyTheReleaseWithOrWithoutALength) {
  const auto source = platform_source();
  // Uses the test platform's authority, without which the connection fails, as the end of this
  // test shows.
  const update::DownloadTransport transport{update::artifact_https_client(platform.ca_file())};
  Reply chunked{200, {}, program};
  // A chunked reply declares no length, so the received bytes themselves have to be measured
  // against the release.
  chunked.chunked = true;
  serve_artifact(chunked);
  const auto bytes = update::recovery_artifact_download(source, *first, transport);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), program);
  EXPECT_EQ(platform.requests().back().header("Accept"), std::nullopt) << "no headers of its own";

  // Length and body agree with each other here, but are one byte short of the manifest's artifact.
  Reply shorter_declared{200, {}, program.substr(0, program.size() - 1)};
  shorter_declared.declared_length = program.size() - 1;
  serve_artifact(shorter_declared);
  EXPECT_FALSE(update::recovery_artifact_download(source, *first, transport));
  // The reply is correct again, so the missing authority is the one reason left for the failure
  // below.
  serve_artifact(Reply{200, {}, program});
  EXPECT_FALSE(update::recovery_artifact_download(source, *first, update::DownloadTransport{update::artifact_https_client()}))
      << "the test authority is not the system's";
}

TEST_F(ProductRecoveryTest, ATrickleEndsTheDownload) {
  Reply trickle{200, {}, program};
  // One byte every 50 ms is about 10 bytes in the guard's 500 ms, far below the 1024 it asks for.
  // The data itself is right, so the pace alone ends the download.
  trickle.drip = Reply::Drip{1, std::chrono::milliseconds(50)};
  serve_artifact(trickle);
  update::DownloadTransport transport{update::artifact_https_client(platform.ca_file())};
  // The product's guard asks for 32 KiB in 30 s; the same rule at a scale a test can wait for.
  transport.slow_guard = {1024, std::chrono::milliseconds(500)};
  EXPECT_FALSE(update::recovery_artifact_download(platform_source(), *first, transport));
}

}  // namespace
}  // namespace zel::recovery

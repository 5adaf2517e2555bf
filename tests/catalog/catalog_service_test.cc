/*
 * Tests the catalog service through its two commands, catalog_initialize and
 * catalog_select_install, and the product reads beside them. The fixture installs one executable,
 * lists its digest in the catalog text and answers the registration look-up from its own fields,
 * while scripted pickers take the place of the file dialog. Each start() builds a new service over
 * the same folders, so what a second service knows of an install must come from the state file or
 * from a new look-up. Tests therefore change the registration, the state file or the catalog text
 * between starts and compare the answers. The last test stands apart and checks how a managed
 * product's view is written as JSON.
 */
#include "catalog/catalog_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "catalog/discovery_test.h"
#include "catalog/managed_product_view.h"
#include "records/utf16_text.h"
#include "support/fault_file_system.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::read_file;
using zel::testing::write_file;

// Answers the dialog as told: a path, a cancel, an error, or an exception that unwinds the command.
class FakePicker : public FilePicker {
 public:
  enum class Mode { Path, Cancel, Error, Throw };
  // The path matters for Mode::Path alone; the other modes ignore it.
  FakePicker(Mode mode, std::string path = {}) : mode_(mode), path_(std::move(path)) {}

  Result<std::optional<std::string>, CatalogError> pick_overlay_executable() override {
    switch (mode_) {
      case Mode::Path:
        return std::optional<std::string>(path_);
      case Mode::Cancel:
        // An empty optional inside a successful result is the cancel, which keeps it distinct from
        // the error below.
        return std::optional<std::string>();
      case Mode::Error:
        return unexpected(CatalogError::Io);
      case Mode::Throw:
        throw std::runtime_error("dialog broke");
    }
    // Each enumerator returns or throws above, so this is reached only by a value outside the enum
    // and keeps the function from running off its end.
    return unexpected(CatalogError::Io);
  }

 private:
  Mode mode_;
  std::string path_;
};

// A dialog the user keeps open until the test releases it, then chooses the path. Every wait is
// bounded, so a call that never gets its answer fails the test instead of hanging it.
class HeldPicker : public FilePicker {
 public:
  explicit HeldPicker(std::string path) : path_(std::move(path)) {}

  // Runs on the thread of the command that opened the dialog. The wait gives up the mutex while it
  // blocks, which is what lets wait_open() and release() take it from the test's thread. It ends
  // at the latest about 140 seconds after opening: 20 from deadline() and two minutes more.
  Result<std::optional<std::string>, CatalogError> pick_overlay_executable() override {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    // Well past the deadline of the calls made meanwhile, so that a late answer is not mistaken for one
    // given while the dialog was open.
    changed_.wait_until(lock, deadline() + std::chrono::minutes(2), [this] { return released_; });
    return std::optional<std::string>(path_);
  }

  // Returns false if the dialog has not opened within 20 seconds. The flag is tested as well as
  // the signal, so a dialog that opened before this call is noticed too.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline(), [this] { return open_; });
  }

  // The flag stays set, so a release that comes before the dialog opens is not lost.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Counted from the moment of the call, so a caller that wants one limit for several waits must
  // take it once and keep it.
  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(20);
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool released_ = false;
};

// Builds a string value as little-endian UTF-16 with its terminator: each ASCII byte is followed
// by a zero byte, and the appended NUL gives two zeros at the end. "/a" becomes 2F 00 61 00 00 00.
storage::KeyValue location_of(const fs::path& folder) {
  storage::KeyValue value{storage::KeyValueType::Sz, {}};
  for (unsigned char c : folder.native() + '\0') {  // ASCII paths only in these tests
    value.data.push_back(c);
    value.data.push_back(0);
  }
  return value;
}

// Compared as whole text, so the order of the keys and the explicit null are part of what the
// tests fix.
const std::string kNotDiscovered =
    R"({"status":"ready","products":[{"productKey":"corvane-overlay","displayName":"Corvane Overlay",)"
    R"("availability":"notDiscovered","buildVersion":null,"canSelectInstall":true,"canLaunch":false}]})";

class CatalogServiceTest : public DiscoveryTest {
 protected:
  // By default the catalog lists the very executable installed here, so it can be launched; a test
  // that wants an unlisted build changes catalog_text before start().
  CatalogServiceTest() {
    exe = install(base / "Programs" / "Corvane");
    catalog_text = catalog_listing(digest_of(exe));
  }

  // A service as at a start of the launcher.
  std::shared_ptr<CatalogService> start(os::FileSystem& fs) {
    // Rebuilt from catalog_text at each start, so a change to the text counts from the next
    // start() on.
    catalog = BuiltInCatalog{catalog_text, {}, {}};
    return CatalogService::create({fs, clock, catalog, [this]() -> Result<storage::KeyValue, storage::KeyStoreError> {
                                     // The look-up reads the fixture's fields when it is called,
                                     // not when the service is made, so a test can change the
                                     // registration under a running service. The count goes up
                                     // before the throw, so a look-up that breaks is counted too.
                                     ++lookups;
                                     if (lookup_throws) throw std::runtime_error("store broke");
                                     if (!registered) return unexpected(storage::KeyStoreError::NotFound);
                                     return location_of(*registered);
                                   }});
  }
  std::shared_ptr<CatalogService> start() { return start(files); }

  fs::path state_file() const { return base / "Corvane" / "Launcher" / "catalog" / "install-state.v1.json"; }

  // The fixed true is canSelectInstall: an installed product can still be pointed at another
  // executable.
  static CatalogProductView installed(std::string version, bool can_launch) {
    return {"corvane-overlay", "Corvane Overlay", CatalogAvailability::Installed, std::move(version), true, can_launch};
  }
  static CatalogResult ready(CatalogProductView view) { return {CatalogStatus::Ready, {std::move(view)}}; }

  fs::path exe;
  std::string catalog_text;
  BuiltInCatalog catalog;
  // While empty, the look-up answers NotFound.
  std::optional<fs::path> registered;
  int lookups = 0;
  bool lookup_throws = false;
};

TEST_F(CatalogServiceTest, NothingFoundIsReadyWithNothingDiscoveredAndIsNotLookedForAgain) {
  auto service = start();
  ASSERT_TRUE(service->available());
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("launcher")), kNotDiscovered);
  // A second look-up would now find the install. The unchanged answer and the count of 1 show that
  // the service keeps its first result, even when that result is "nothing found".
  registered = exe.parent_path();
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("launcher")), kNotDiscovered);
  EXPECT_EQ(lookups, 1);
  // Finding nothing writes no record, although the folder for it has already been made, open to
  // its owner alone.
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(zel::testing::mode_of(state_file().parent_path()), 0700u);
}

TEST_F(CatalogServiceTest, OtherWindowsAreDeniedAndAServiceWithoutAFolderIsUnavailable) {
  EXPECT_EQ(start()->catalog_initialize("main").status, CatalogStatus::Denied);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // The data folder is settled when the service is created, so the variables must be unset before
  // this start; the service is unavailable before its first command.
  auto service = start();
  EXPECT_FALSE(service->available());
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("launcher")), R"({"status":"unavailable"})");
  FakePicker picker(FakePicker::Mode::Path, exe.native());
  EXPECT_EQ(service->catalog_select_install("launcher", picker).status, CatalogStatus::Unavailable);
  // Denied, not unavailable: the window's label is decided before the state of the service.
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("other")), R"({"status":"denied"})");
  EXPECT_FALSE(service->catalog_service_products());

  catalog_text += "x";  // anything after the catalog text
  EXPECT_FALSE(start()->available());
}

TEST_F(CatalogServiceTest, TheRegisteredInstallIsVerifiedRememberedAndFoundAgainAfterARestart) {
  registered = exe.parent_path();
  EXPECT_EQ(start()->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  ASSERT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(zel::testing::mode_of(state_file()), 0600u);

  // With the registration gone, the state file is the one source left for the install. The count
  // runs across services, so it still holds the one look-up of the first start.
  registered.reset();
  auto service = start();
  EXPECT_EQ(service->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  EXPECT_EQ(lookups, 1) << "the remembered install needs no look-up";
  EXPECT_EQ(service->catalog_service_product("corvane-overlay")->display_name, "Corvane Overlay");
  EXPECT_FALSE(service->catalog_service_product("other"));
}

TEST_F(CatalogServiceTest, ARememberedFileThatWasReplacedFallsBackToTheRegistration) {
  registered = exe.parent_path();
  ASSERT_EQ(start()->catalog_initialize("launcher").status, CatalogStatus::Ready);
  // Kept to tell later whether the file was rewritten. The copy exists beside the original before
  // it is renamed over it, so the two cannot share a file index: the path and content stay the
  // same while the identity changes.
  const std::string remembered = read_file(state_file());
  // The same content in a new file: another identity.
  fs::rename(install(base / "copy"), exe);

  registered.reset();
  EXPECT_EQ(serialize_catalog_result(start()->catalog_initialize("launcher")), kNotDiscovered);
  EXPECT_EQ(read_file(state_file()), remembered) << "left as it was";

  registered = exe.parent_path();
  EXPECT_EQ(start()->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  // The path and version are as before, so the difference lies in the file's identity, and the
  // next start will accept the new file.
  EXPECT_NE(read_file(state_file()), remembered);
}

TEST_F(CatalogServiceTest, AnUnreadableStateFileIsUnavailableAndADamagedOneIsAbsent) {
  auto service = start();
  // Written after the service was created, which shows that the state is read by the command and
  // not at the start. These 16,385 bytes, one more than 16 KiB, give unavailable, unlike the
  // malformed records below, which count as no record.
  write_file(state_file(), std::string(16'385, ' '));
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("launcher")), R"({"status":"unavailable"})");
  FakePicker picker(FakePicker::Mode::Path, exe.native());
  // A valid choice does not help while the state cannot be read: selecting is refused as well.
  EXPECT_EQ(service->catalog_select_install("launcher", picker).status, CatalogStatus::Unavailable);

  // A record that names the installed file, but of another schema or with a key too many.
  auto units = records::utf16_from_utf8(exe.native());
  // The record must carry the real identity of the installed file, or it would be turned down for
  // that and not for the change under test.
  const auto id = identity_of(exe);
  const auto record =
      records::serialize_persisted_install(
      records::PersistedInstall{1, "corvane-overlay", *units, id.volume_serial, id.file_index, "0.2.15"});
  ASSERT_TRUE(record);
  write_file(state_file(), *record);
  // No registration is set in this test, so an installed answer can come from the record alone.
  // This is the baseline for the variants below.
  EXPECT_EQ(start()->catalog_initialize("launcher"), ready(installed("0.2.15", true))) << "the record itself is good";

  std::string schema2 = *record;
  // 17 is the length of the text "schemaVersion":1 with its quotes, so exactly that member is
  // replaced.
  schema2.replace(schema2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  std::string extra = *record;
  // Inserts before the last character, the closing brace, so the text stays valid JSON and the
  // extra key is its one flaw.
  extra.insert(extra.size() - 1, ",\"extra\":0");
  for (const std::string& text : {schema2, extra, std::string("{\"schemaVersion\":1")}) {
    write_file(state_file(), text);
    EXPECT_EQ(serialize_catalog_result(start()->catalog_initialize("launcher")), kNotDiscovered) << text;
  }
  // The good record again, with the file mode as the one difference. Wrong permissions make the
  // service unavailable, where a damaged text would have been treated as absent.
  write_file(state_file(), *record, 0644);
  EXPECT_EQ(start()->catalog_initialize("launcher").status, CatalogStatus::Unavailable) << "not owner-only";
}

TEST_F(CatalogServiceTest, AFailedSaveIsUnavailableAndTheNextCommandResolvesAgain) {
  zel::testing::FaultInjectingFileSystem faulty;
  // The fault strikes one rename: the second command below saves through the same file system and
  // succeeds.
  faulty.fail(zel::testing::FsOp::Rename, EIO);
  registered = exe.parent_path();
  auto service = start(faulty);
  EXPECT_EQ(service->catalog_initialize("launcher").status, CatalogStatus::Unavailable);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(service->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  // The result that could not be saved was not kept in memory either, so the second command had to
  // look up the registration again.
  EXPECT_EQ(lookups, 2);
}

TEST_F(CatalogServiceTest, APickedExecutableReplacesTheInstallOnlyWhenItVerifiesAndIsSaved) {
  auto service = start();
  const std::string before = serialize_catalog_result(service->catalog_initialize("launcher"));
  // Has an executable's name and mode, so it must be refused for its content.
  const fs::path not_product = base / "Downloads" / "corvane-overlay.exe";
  make_folder(not_product.parent_path());
  write_file(not_product, "not a program", 0700);
  // A cancel, a dialog error and a file that fails verification all answer with the current view,
  // not with an error status.
  for (FakePicker picker : {FakePicker(FakePicker::Mode::Cancel), FakePicker(FakePicker::Mode::Error),
                            FakePicker(FakePicker::Mode::Path, not_product.native())})
    EXPECT_EQ(serialize_catalog_result(service->catalog_select_install("launcher", picker)), before);
  EXPECT_FALSE(fs::exists(state_file()));

  // A valid executable of a build the catalog does not list.
  storage::Sha256Digest other{};
  catalog_text = catalog_listing(other);
  service = start();
  FakePicker pick(FakePicker::Mode::Path, exe.native());
  // Verifying the file and finding its build in the catalog are separate: the install is accepted
  // and remembered but cannot be launched. The pick is also this service's first command, so
  // selecting needs no earlier catalog_initialize.
  EXPECT_EQ(service->catalog_select_install("launcher", pick), ready(installed("0.2.15", false)));
  EXPECT_EQ(start()->catalog_initialize("launcher"), ready(installed("0.2.15", false))) << "remembered";

  zel::testing::FaultInjectingFileSystem faulty;
  faulty.fail(zel::testing::FsOp::Rename, EIO);
  catalog_text = catalog_listing(digest_of(exe));
  service = start(faulty);
  // Reads the install remembered above without saving it again; a save here would use up the
  // rename fault meant for the pick. It can be launched now because that is worked out from the
  // current catalog and not taken from the record.
  ASSERT_EQ(service->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  const fs::path second = install(base / "Second");
  FakePicker pick_second(FakePicker::Mode::Path, second.native());
  EXPECT_EQ(service->catalog_select_install("launcher", pick_second).status, CatalogStatus::Unavailable);
  EXPECT_EQ(service->catalog_initialize("launcher"), ready(installed("0.2.15", true))) << "kept as it was";
}

TEST_F(CatalogServiceTest, OtherCatalogCallsAreAnsweredWhileTheFileDialogIsOpen) {
  auto service = start();
  HeldPicker picker(exe.native());
  // The async policy matters for the calls below: a deferred one would not run until get(), and
  // its timed wait would never report ready.
  auto selecting = std::async(std::launch::async, [&] { return service->catalog_select_install("launcher", picker); });
  ASSERT_TRUE(picker.wait_open());
  // The page's call and the update runtime's read of the product, made while the user decides.
  auto initializing = std::async(std::launch::async, [&] { return service->catalog_initialize("launcher"); });
  auto reading = std::async(std::launch::async, [&] { return service->catalog_service_product("corvane-overlay"); });
  // One limit shared by both waits, so together they take at most 20 seconds.
  const auto deadline = HeldPicker::deadline();
  const bool answered = initializing.wait_until(deadline) == std::future_status::ready &&
                        reading.wait_until(deadline) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT returns from the test, and the futures'
  // destructors would then block until the picker's own wait ran out.
  picker.release();
  ASSERT_TRUE(answered) << "the calls waited for the dialog";
  EXPECT_EQ(serialize_catalog_result(initializing.get()), kNotDiscovered) << "nothing chosen yet";
  EXPECT_TRUE(reading.get());
  EXPECT_EQ(selecting.get(), ready(installed("0.2.15", true)));
  // The initialize made during the dialog had already settled on "not discovered"; the pick
  // replaces that result in the running service.
  EXPECT_EQ(service->catalog_initialize("launcher"), ready(installed("0.2.15", true)));
  EXPECT_EQ(start()->catalog_initialize("launcher"), ready(installed("0.2.15", true))) << "remembered";
}

TEST_F(CatalogServiceTest, AHolderUnwoundBreaksTheServiceForGood) {
  lookup_throws = true;
  auto service = start();
  EXPECT_THROW(service->catalog_initialize("launcher"), std::runtime_error);
  // The look-up would still throw, but no exception comes and the count stays at 1: after the
  // first one unwound, later calls are refused before they reach it.
  EXPECT_EQ(service->catalog_initialize("launcher").status, CatalogStatus::Unavailable);
  FakePicker picker(FakePicker::Mode::Path, exe.native());
  EXPECT_EQ(service->catalog_select_install("launcher", picker).status, CatalogStatus::Unavailable);
  EXPECT_FALSE(service->catalog_service_products());
  EXPECT_FALSE(service->catalog_service_product("corvane-overlay"));
  EXPECT_EQ(lookups, 1);
}

TEST_F(CatalogServiceTest, ADialogThatBreaksLeavesTheServiceAsItWas) {
  auto service = start();
  FakePicker throwing(FakePicker::Mode::Throw);
  // Unlike a look-up that throws, an exception from the dialog reaches the caller without breaking
  // the service, and the same service takes a valid pick afterwards.
  EXPECT_THROW(service->catalog_select_install("launcher", throwing), std::runtime_error);
  EXPECT_EQ(serialize_catalog_result(service->catalog_initialize("launcher")), kNotDiscovered);
  FakePicker pick(FakePicker::Mode::Path, exe.native());
  EXPECT_EQ(service->catalog_select_install("launcher", pick), ready(installed("0.2.15", true)));
}

TEST(ManagedProductView, WritesItsPartsInOrderAndLeavesOutAMissingDisplayStatus) {
  // Each writer puts out one bare value, and the serializer adds the product key and the member
  // names. The three values differ in type, so parts written in the wrong place would show in the
  // text.
  const JsonPartWriter detail = [](records::JsonWriter& w) { w.string("d"); };
  const JsonPartWriter runtime = [](records::JsonWriter& w) { w.unsigned_integer(7); };
  const JsonPartWriter display = [](records::JsonWriter& w) { w.boolean(true); };
  EXPECT_EQ(serialize_managed_product_view(detail, runtime, nullptr).value(),
            R"({"productKey":"corvane-overlay","detail":"d","runtime":7})");
  EXPECT_EQ(serialize_managed_product_view(detail, runtime, &display).value(),
            R"({"productKey":"corvane-overlay","detail":"d","runtime":7,"overlayDisplay":true})");
}

}  // namespace
}  // namespace zel::catalog

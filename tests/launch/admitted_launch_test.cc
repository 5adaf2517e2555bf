// A granted launch reservation of an installed build, as the launch uses it: the user run state
// writes of its overlay land on the current-install record, and every way an attempt ends leaves
// the record so that the next launch can be granted (or, when its end is unknown, not).
#include "launch/admitted_launch.h"

#include <gtest/gtest.h>

#include "auth/sign_in_commands.h"
#include "launch/launch_task.h"
#include "process/autostart.h"
#include "process/config_home.h"
#include "process/lifecycle.h"
#include "update/install_job_fixture.h"
#include "update/update_journal.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

using launch::AdmittedLaunchServices;
using launch::LaunchReservation;

class AdmittedLaunchTest : public UpdateTest {
 protected:
  void SetUp() override {
    std::shared_ptr<ManagedRootContext> made(make_context(store, official_of(*first)).release());
    ASSERT_TRUE(install_release(store, *made, first, program, std::nullopt));
    context = made;
  }

  catalog::OfficialBuild official_of(const records::ReleaseManifest& manifest) const {
    return {manifest.product_id, manifest.version, storage::sha256_digest(zel::testing::as_bytes(program))};
  }

  std::unique_ptr<LaunchReservation> admitted() {
    auto admission = launch_admission_grant(context, nullptr, nullptr, {});
    if (!admission) throw std::runtime_error("no grant");
    return launch::admitted_launch_new(std::move(*admission), AdmittedLaunchServices{});
  }

  UserRunState user_run_state() { return (*context->record().lock().lock())->user_run; }

  // A sign-in service of this machine, signed out, whose platform is never reached.
  static std::shared_ptr<auth::AuthService> sign_in_service() {
    platform::PlatformClientConfig platform;
    platform.base_address = "https://127.0.0.1:9";
    return auth::launcher_auth_service_new(platform, os::LinuxFileSystem::instance(), SystemClock::instance());
  }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::shared_ptr<const ManagedRootContext> context;
};

TEST_F(AdmittedLaunchTest, AnAttemptSettledBeforeItsStartFreesTheBuildForTheNextLaunch) {
  auto launch = admitted();
  EXPECT_EQ(user_run_state(), UserRunState::Reserved);
  EXPECT_EQ(launch::current_user_run(context->record()), launch::UserRunRead::NotFree);
  EXPECT_FALSE(launch->drained());
  EXPECT_EQ(launch->settle(), InstallOutcome::Ok);
  EXPECT_TRUE(launch->drained());
  EXPECT_EQ(user_run_state(), UserRunState::Idle);
  EXPECT_EQ(launch::current_user_run(context->record()), launch::UserRunRead::Free);
  EXPECT_EQ(launch->settle(), InstallOutcome::Verification) << "settled once";
  EXPECT_EQ(launch->settle_unstarted(), InstallOutcome::Verification);
  launch.reset();
  EXPECT_NO_THROW(admitted());
}

TEST_F(AdmittedLaunchTest, WithoutASignedInSessionTheReservationNoLongerAdmits) {
  auto launch = admitted();
  EXPECT_FALSE(launch->granted_for_launch_services());
  EXPECT_EQ(launch->check(), InstallOutcome::Conflict);
  launch.reset();

  // The launch's own check at the grant refuses it there, and nothing stays reserved.
  const auto wiring = launch::launch_admission_wiring(AdmittedLaunchServices{});
  const auto refused = launch_admission_grant(context, nullptr, nullptr, wiring.admit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), InstallOutcome::Conflict);
  EXPECT_NE(user_run_state(), UserRunState::Reserved);
}

TEST_F(AdmittedLaunchTest, TheOverlaysWritesFollowItsLifeAndAConfirmedEndSettlesTheReservation) {
  auto launch = admitted();
  auto registration = launch->take_registration();
  ASSERT_TRUE(registration);
  EXPECT_FALSE(launch->holds_registration());
  // Reserved is the install engine's alone to give: the launch's write of it is refused.
  EXPECT_FALSE(registration->user_run_state_set(UserRunState::Reserved));
  EXPECT_EQ(user_run_state(), UserRunState::Reserved);
  EXPECT_TRUE(registration->user_run_state_set(UserRunState::Running));
  EXPECT_EQ(user_run_state(), UserRunState::Running);
  EXPECT_TRUE(registration->user_run_state_set(UserRunState::Stopping));
  EXPECT_EQ(user_run_state(), UserRunState::Stopping);
  const auto released = registration->user_run_lease_release();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(launch->settle_session(*released), InstallOutcome::Ok);
  EXPECT_TRUE(launch->drained());
  EXPECT_EQ(user_run_state(), UserRunState::Idle);
}

TEST_F(AdmittedLaunchTest, AnEndThatCannotBeConfirmedClosesTheRecordForThisInstall) {
  auto launch = admitted();
  auto registration = launch->take_registration();
  EXPECT_TRUE(registration->user_run_state_set(UserRunState::Running));
  EXPECT_TRUE(registration->user_run_state_set(UserRunState::Unknown));
  EXPECT_EQ(user_run_state(), UserRunState::Unknown);
  // Final: nothing moves it on, and no launch is granted.
  EXPECT_FALSE(registration->user_run_state_set(UserRunState::Idle));
  launch->abandon();
  EXPECT_EQ(user_run_state(), UserRunState::Unknown);
  EXPECT_FALSE(launch_admission_grant(context, nullptr, nullptr, {}).has_value());
}

// The launch checks its reservation again while its process starts and runs; a record the build
// rests on written meanwhile (the update runtime writes its journal as offers come and go) has it
// read the build again, and a build still whole keeps the launch going.
TEST_F(AdmittedLaunchTest, ARecordWrittenAnewWhileTheOverlayStartsOrRunsKeepsTheLaunch) {
  const std::shared_ptr<auth::AuthService> sign_in = sign_in_service();
  ASSERT_TRUE(sign_in);
  const auto wiring = launch::launch_admission_wiring(
      AdmittedLaunchServices{nullptr, sign_in, [](const records::InstalledIdentity&) { return true; }});
  auto admission = launch_admission_grant(context, sign_in, nullptr, wiring.admit);
  ASSERT_TRUE(admission.has_value()) << outcome_text(admission.error());
  auto launch = wiring.wrap(std::move(*admission));
  auto* reservation = dynamic_cast<LaunchReservation*>(launch.get());
  ASSERT_NE(reservation, nullptr);
  ASSERT_EQ(reservation->admit(), InstallOutcome::Ok);
  auto registration = reservation->take_registration();
  ASSERT_TRUE(registration);

  records::UpdateJournalRecord offer;
  offer.schema_version = 2;
  offer.state = records::UpdateJournalState::Available;
  offer.product_id = first->product_id;
  offer.release_sequence = first->release_sequence + 1;
  offer.version = "0.2.16";
  offer.offer_channel = records::ReleaseChannel::Stable;
  offer.offer_baseline = records::OfferBaseline::Absent;
  offer.offer_priority = records::UpdatePriority::Ordinary;
  const std::vector<std::pair<std::string, std::function<void()>>> writes{
      {"the update journal written with an offer",
       [&] { ASSERT_TRUE(update_journal_write(context->handle(), store, offer)); }},
      {"the pointer's file written again with its own bytes",
       [&] { zel::testing::write_file(root / "current.json", zel::testing::read_file(root / "current.json")); }},
  };
  for (const UserRunState state : {UserRunState::Reserved, UserRunState::Running}) {
    if (state == UserRunState::Running) {
      ASSERT_TRUE(registration->user_run_state_set(UserRunState::Running));
    }
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      ASSERT_EQ(reservation->check(), InstallOutcome::Ok);
      write();
      EXPECT_EQ(reservation->check(), InstallOutcome::Ok) << outcome_text(reservation->check());
    }
  }
  // A build no longer whole still ends it.
  zel::testing::write_file(root / "current.json", "{}");
  EXPECT_NE(reservation->check(), InstallOutcome::Ok);
}

TEST_F(AdmittedLaunchTest, AWholeLaunchOfTheInstalledBuildEndsWithItsReservationSettledAndTheBuildFree) {
  const std::shared_ptr<auth::AuthService> sign_in = sign_in_service();
  ASSERT_TRUE(sign_in);
  auto lifecycle = process::LifecycleService::create(
      std::make_shared<process::AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                   process::config_home(), std::nullopt),
      SystemClock::instance());
  lifecycle->set_dota_status(process::DotaStatus::Running);
  auto spawner = os::ProcessSpawner::start();
  ASSERT_TRUE(spawner.has_value());

  const auto wiring = launch::launch_admission_wiring(
      AdmittedLaunchServices{lifecycle, sign_in, [](const records::InstalledIdentity&) { return true; }});
  auto admission = launch_admission_grant(context, sign_in, nullptr, wiring.admit);
  ASSERT_TRUE(admission.has_value()) << outcome_text(admission.error());
  auto stop = lifecycle->begin_overlay_launch(process::LaunchRequest{});
  ASSERT_TRUE(stop.has_value());
  launch::OverlayLaunchService launcher(launch::LaunchTaskServices{
      [&sign_in] { return sign_in->generation().subscribe(); },
      [] { return launch::UserRunRead::NoRecord; }, launch::overlay_child_starter(*spawner)});
  launcher.launch_overlay_task(lifecycle, *stop, wiring.wrap(std::move(*admission)), {});

  // The installed program ends on its own at once, with status 0: not the orderly exit.
  const auto snapshot = lifecycle->lifecycle_snapshot();
  ASSERT_TRUE(snapshot.last_launch_failure.has_value());
  EXPECT_EQ(snapshot.last_launch_failure->reason, records::AppLaunchReason::OriginalProcessExited);
  EXPECT_TRUE(snapshot.last_launch_failure->original_drained);
  EXPECT_EQ(user_run_state(), UserRunState::Idle);
  // The build is free for the next launch.
  EXPECT_TRUE(launch_admission_grant(context, sign_in, nullptr, wiring.admit).has_value());
}

}  // namespace
}  // namespace zel::update

// Launch admission over an installed build: one reservation at a time, the journal's say, the
// admission's release on every path, and the launch target the grant leads to.

#include "update/launch_admission.h"

#include <gtest/gtest.h>

#include "update/install_job_fixture.h"
#include "update/update_journal.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

// Each test starts with sequence 3 installed and a context that names the same build as the
// official one. The store is declared before the context that is made over it.
class LaunchAdmissionTest : public UpdateTest {
 protected:
  void SetUp() override {
    // Installing needs a mutable context, while the tests share it as const. So it is held through
    // a mutable pointer here and handed to the member only after the install succeeded.
    std::shared_ptr<ManagedRootContext> made(make_context(store, official_of(*first)).release());
    ASSERT_TRUE(install_release(store, *made, first, program, std::nullopt));
    context = made;
  }

  // A launch that ended: its admission settled and the record idle again.
  void end_launch(UserRunAdmission& admission) {
    // Settling alone is not enough for a second grant in the same test: a reservation is made only
    // from Idle, so the record is put back under the number of this admission.
    ASSERT_EQ(admission.settle(), InstallOutcome::Ok);
    ASSERT_EQ(user_run_set(context->record(), admission.reservation_number(), UserRunState::Idle), UserRunChange::Ok);
  }

  // The digest is taken over the fixture program itself, the same bytes that SetUp installs, so
  // the official build and the installed one agree.
  catalog::OfficialBuild official_of(const records::ReleaseManifest& manifest) const {
    return {manifest.product_id, manifest.version, storage::sha256_digest(zel::testing::as_bytes(program))};
  }

  // The admit callback is handed the admission and can still refuse it; by default there is none.
  Result<std::unique_ptr<UserRunAdmission>, Outcome> grant(const LaunchReservationAdmit& admit = {}) {
    return launch_admission_grant(context, nullptr, nullptr, admit);
  }

  UserRunState user_run_state() { return (*context->record().lock().lock())->user_run; }

  // The state goes with the flag: Blocked when a restart is required, Available when not. The
  // other fields are the same in both cases and name the installed release.
  void write_journal(bool restart_required) {
    records::UpdateJournalRecord r;
    r.schema_version = 2;
    r.state = restart_required ? records::UpdateJournalState::Blocked : records::UpdateJournalState::Available;
    r.product_id = "corvane-overlay";
    r.release_sequence = first->release_sequence;
    r.version = first->version;
    r.offer_channel = records::ReleaseChannel::Stable;
    r.offer_baseline = records::OfferBaseline::Absent;
    r.offer_priority = records::UpdatePriority::Ordinary;
    r.restart_required = restart_required;
    ASSERT_TRUE(update_journal_write(context->handle(), store, r));
  }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::shared_ptr<const ManagedRootContext> context;
};

TEST_F(LaunchAdmissionTest, AGrantReservesTheCurrentBuildOnce) {
  auto admission = grant();
  ASSERT_TRUE(admission.has_value()) << outcome_text(admission.error());
  EXPECT_EQ(user_run_state(), UserRunState::Reserved);
  EXPECT_EQ((*admission)->identity(), current_pointer_read(*store).value().value());
  const auto& id = (*admission)->attempt_id().bytes;
  // These are the fixed bits of a version 4 UUID: the high half of byte 6 is 4, and the top two
  // bits of byte 8 are 10. A byte 6 of 0x4a gives 0x40, and a byte 8 of 0xbf gives 0x80.
  EXPECT_EQ(id[6] & 0xf0, 0x40);
  EXPECT_EQ(id[8] & 0xc0, 0x80);

  auto second = grant();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), InstallOutcome::Conflict);

  EXPECT_EQ((*admission)->settle(), InstallOutcome::Ok);
  EXPECT_EQ((*admission)->settle(), InstallOutcome::Conflict) << "settled once";
}

TEST_F(LaunchAdmissionTest, WithoutAnOfficialBuildNothingIsReserved) {
  auto other_store = open_store(files, clock, make_folder(base / "other" / "updates"));
  std::shared_ptr<const ManagedRootContext> other(make_context(other_store).release());
  auto admission = launch_admission_grant(other, nullptr, nullptr, {});
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error(), InstallOutcome::Unavailable);
  // The counter is still 0, so the refusal came before a reservation number was taken; the first
  // reservation would make it 1.
  EXPECT_EQ((*other->record().lock().lock())->reservation_counter, 0u);
}

TEST_F(LaunchAdmissionTest, ARestartRequiredJournalRefusesTheGrant) {
  write_journal(false);
  auto allowed = grant();
  ASSERT_TRUE(allowed.has_value()) << "a journal without the flag lets it through";
  // Without this the next grant would be refused with the same Conflict because of the open
  // reservation, and the test would prove nothing about the journal.
  end_launch(**allowed);
  write_journal(true);
  auto admission = grant();
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error(), InstallOutcome::Conflict);
  EXPECT_EQ(user_run_state(), UserRunState::Idle);
}

TEST_F(LaunchAdmissionTest, ARefusedAdmissionReturnsTheRecordToIdle) {
  auto admission = grant([](UserRunAdmission&) { return InstallOutcome::Conflict; });
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error(), InstallOutcome::Conflict);
  EXPECT_EQ(user_run_state(), UserRunState::Idle);
  EXPECT_TRUE(grant().has_value()) << "the registration and the reservation were both released";
}

TEST_F(LaunchAdmissionTest, AnAdmissionDroppedUnsettledLeavesTheStateUnknown) {
  {
    auto admission = grant();
    ASSERT_TRUE(admission.has_value());
  }
  // Unknown is final for the record: no later reservation succeeds on it. An admission therefore
  // has to be settled before it goes out of scope.
  EXPECT_EQ(user_run_state(), UserRunState::Unknown);
}

TEST_F(LaunchAdmissionTest, TheTargetIsTheVerifiedCurrentBuildWhileTheReservationHolds) {
  auto admission = grant();
  ASSERT_TRUE(admission.has_value());
  auto target = launch_target_prepare(**admission);
  ASSERT_TRUE(target.has_value()) << outcome_text(target.error());
  EXPECT_EQ(target->identity, (*admission)->identity());
  EXPECT_TRUE(target->executable.fd.valid());
  EXPECT_FALSE(target->custody.entries().empty());
  EXPECT_EQ(target->system_directory.path(), "/usr");
  EXPECT_GE((*store->lock().lock())->active_users, 1u);
  // Assigning a refusal destroys the target held in the result. The count then falls to 0 although
  // the admission is still open, so it was the target that kept the store entered.
  target = refuse(InstallOutcome::Conflict);
  EXPECT_EQ((*store->lock().lock())->active_users, 0u) << "releasing the target leaves the store";

  // Another reservation took the record in between: the old one no longer prepares.
  TargetReservation stale{context->shared_record(), (*admission)->reservation_number() + 1, (*admission)->identity()};
  // The identity is the right one and only the number is one too high, so the number alone
  // decides.
  auto checked = launch_target_check(*context, stale, false, nullptr);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), InstallOutcome::Conflict);
  // The refused check left the real reservation alone: it can still be settled.
  EXPECT_EQ((*admission)->settle(), InstallOutcome::Ok);
}

}  // namespace
}  // namespace zel::update

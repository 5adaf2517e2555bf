/*
 * Checks that an Outcome still names the function whose check refused after several callers have
 * handed it on. Small helpers pass refusals up through ZEL_OUTCOME and ZEL_TRY, singly and in a
 * chain, and the tests ask decided_in which file and function the value names. A bare kind and a
 * value reread through as() are covered as well.
 */
#include <gtest/gtest.h>

#include "core/result.h"
#include "decided_in.h"
#include "update/install_outcome.h"

namespace zel::update {
namespace {

Outcome storage_check() { return InstallOutcome::Storage; }
Outcome ok_check() { return InstallOutcome::Ok; }
Result<int, Outcome> verification_check() { return refuse(InstallOutcome::Verification, "digest differs"); }

Outcome through_outcome() {
  ZEL_OUTCOME(ok_check());
  // The refusal leaves the function here, so the final Ok is not reached. The place expected
  // afterwards is storage_check, not this caller.
  ZEL_OUTCOME(storage_check());
  return InstallOutcome::Ok;
}

Result<int, Outcome> through_result() {
  ZEL_OUTCOME(ok_check());
  const int value = ZEL_TRY(verification_check());
  return value;
}

Result<int, Outcome> through_both() {
  ZEL_OUTCOME(through_outcome());
  return 1;
}

Outcome bare_kind(bool refused) {
  // The conditional yields a bare kind that no check function returned, so this function is the
  // place the test expects.
  ZEL_OUTCOME(refused ? InstallOutcome::Conflict : InstallOutcome::Ok);
  return InstallOutcome::Ok;
}

TEST(OutcomeTest, TheFirstCheckThatRefusedStaysNamedAsTheOutcomeTravelsUp) {
  EXPECT_TRUE(decided_in(through_outcome(), "outcome_test.cc", "storage_check"));
  const auto result = through_result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), InstallOutcome::Verification);
  EXPECT_TRUE(decided_in(result.error(), "outcome_test.cc", "verification_check", "digest differs"));
  const auto both = through_both();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), InstallOutcome::Storage);
  EXPECT_TRUE(decided_in(both.error(), "outcome_test.cc", "storage_check"));
}

TEST(OutcomeTest, ABareKindIsPlacedWhereItLeavesAndAReadingKeepsThePlace) {
  const Outcome refused = bare_kind(true);
  EXPECT_EQ(refused, InstallOutcome::Conflict);
  EXPECT_TRUE(decided_in(refused, "outcome_test.cc", "bare_kind"));
  EXPECT_EQ(bare_kind(false), InstallOutcome::Ok);

  const Outcome read = storage_check().as(InstallOutcome::RepairRequired);
  EXPECT_EQ(read, InstallOutcome::RepairRequired);
  EXPECT_TRUE(decided_in(read, "outcome_test.cc", "storage_check"));
  // "repairRequired" has 14 characters and " at " has 4, which makes the 18 compared; the place
  // after them is left out.
  EXPECT_EQ(outcome_text(read).substr(0, 18), "repairRequired at ");
}

}  // namespace
}  // namespace zel::update

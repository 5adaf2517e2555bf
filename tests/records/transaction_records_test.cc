/*
 * Pins the text form and the acceptance rules of transactions, repair intents and update journal
 * records. The text tests compare a record's whole serialized text with a literal and then read it
 * back to an equal record, so a changed key, order or default shows up at once. The acceptance
 * tests run over tables: a row takes a good sample, changes a few members and says whether the
 * check should pass. A refused row proves its rule just as long as the sample stays acceptable,
 * which is why both tables start with the unchanged sample.
 */
#include "records/transaction_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "install_samples.h"

namespace zel::records::testing {
namespace {

// An install of 1.3.0 (sequence 8) over the installed 1.2.3 (sequence 7).
Transaction sample_transaction() {
  // Values stand in member order, so a member inserted in the middle of Transaction shifts those
  // after it. Attempt 2 leaves room for a reused attempt 1, and the purpose at the end goes with
  // schema 3.
  return {3,
          TransactionPhase::Staged,
          sample_identity(8, "1.3.0"),
          InstallBaseline{sample_identity(7)},
          "1700000000-42",
          2,
          kDigestB,
          std::nullopt,
          InstallPurpose::Install};
}

// Covers both extremes: a schema 3 record with nearly every optional member set, and a schema 1
// record with none.
TEST(Transaction, WritesOptionalKeysOnlyWhenPresent) {
  const Transaction transaction = sample_transaction();
  const auto text = serialize_transaction(transaction);
  ASSERT_TRUE(text.has_value());
  // The identities come from their own serializer or sample text, so this pins just the
  // transaction's own keys and their order. The sample has no retained attempt, hence no key for
  // it between the digest and the purpose.
  EXPECT_EQ(*text, R"({"schemaVersion":3,"phase":"staged","candidate":)" +
                       *serialize_installed_identity(transaction.candidate) +
                       R"(,"previous":{"state":"installed","identity":)" + kSampleIdentityText +
                       R"(},"job":"1700000000-42","attempt":2,"manifestSha256":")" + kDigestB +
                       R"(","purpose":"install"})");
  EXPECT_EQ(*deserialize_transaction(*text), transaction);

  // The members left out here take their defaults: attempt 0 and three empty optionals. An attempt
  // of 0 is still written, while the empty optionals leave no key behind.
  const Transaction first{1, TransactionPhase::Qualified, sample_identity(), {}, "1"};
  const auto first_text = serialize_transaction(first);
  EXPECT_EQ(*first_text, R"({"schemaVersion":1,"phase":"qualified","candidate":)" + kSampleIdentityText +
                             R"(,"previous":{"state":"absent"},"job":"1","attempt":0})");
  EXPECT_EQ(*deserialize_transaction(*first_text), first);
  // The reader also takes an array, matching values by position. It may stop early: here it ends
  // after the job, and the attempt and the optionals fall back to their defaults. The baseline
  // inside is a pair of state and identity, with null for an absent build.
  EXPECT_EQ(*deserialize_transaction(R"([1,"qualified",)" + kSampleIdentityText + R"(,["absent",null],"1"])"), first);
  // In the object form an explicit null reads the same as a missing key for the three optionals,
  // and the missing attempt reads as 0.
  EXPECT_EQ(*deserialize_transaction(R"({"schemaVersion":1,"phase":"qualified","candidate":)" + kSampleIdentityText +
                                     R"(,"previous":{"state":"absent"},"job":"1","manifestSha256":null,)"
                                     R"("retainedFromAttempt":null,"purpose":null})"),
            first);
  // The attempt is a plain number with a default, not an optional: leaving the key out is fine,
  // but null is refused.
  EXPECT_EQ(error_text(deserialize_transaction(R"({"schemaVersion":1,"phase":"qualified","candidate":)" +
                                               kSampleIdentityText +
                                               R"(,"previous":{"state":"absent"},"job":"1",)"
                                               R"("attempt":null})")),
            "invalid type: null, expected u64");

  Transaction oversized = first;
  // The job alone is as long as the limit allows, so the keys and quotes around it must push the
  // text over.
  oversized.job.assign(kManagedInstallMaxBytes, '1');
  EXPECT_EQ(error_text(serialize_transaction(oversized)), "transaction text exceeds its size limit");
}

TEST(Transaction, AcceptanceRules) {
  // The change is applied to a fresh sample_transaction(), and the name goes into the failure
  // trace.
  struct Case {
    std::string name;
    std::function<void(Transaction&)> change;
    bool acceptable;
  };
  // Turns the install sample into a recheck by making the installed build equal to the candidate.
  // The phase is captured by value because the returned function is called after this one has
  // ended.
  const auto recheck = [](TransactionPhase phase) {
    return [phase](Transaction& t) {
      t.purpose = InstallPurpose::Recheck;
      t.phase = phase;
      t.previous.identity = t.candidate;
    };
  };
  // Strips what a schema 1 record may not carry: the purpose, the digest and a nonzero attempt.
  // The two rows that follow its plain use put one of these back to show that it alone is enough
  // for a refusal.
  const auto schema1 = [](Transaction& t) {
    t.schema_version = 1;
    t.attempt = 0;
    t.manifest_sha256.reset();
    t.purpose.reset();
  };
  // Limits are tested on both sides: a job of 80 characters passes and 81 fails; 128 * 1024 * 1024
  // = 134'217'728 bytes pass and one more fails. For attempt 2 a reused attempt must lie between 1
  // and 1, so 0 and 2 are refused. An install must raise both version and sequence over the
  // installed build: 1.3.0 over 1.3.0 fails even though sequence 8 is above 7.
  const std::vector<Case> cases = {
      {"sample", [](Transaction&) {}, true},
      {"schema 4", [](Transaction& t) { t.schema_version = 4; }, false},
      {"schema 1", schema1, true},
      {"schema 1 with attempt 1",
       [&](Transaction& t) {
         // Starts from the accepted schema 1 form, so the attempt set next is the sole reason for
         // the refusal.
         schema1(t);
         t.attempt = 1;
       },
       false},
      {"schema 1 with a digest",
       [&](Transaction& t) {
         schema1(t);
         t.manifest_sha256 = kDigestA;
       },
       false},
      {"schema 2 with a purpose", [](Transaction& t) { t.schema_version = 2; }, false},
      {"schema 2 without",
       [](Transaction& t) {
         // Attempt 2 and the digest stay in place: schema 2 shares them with schema 3 and differs
         // in having no purpose.
         t.schema_version = 2;
         t.purpose.reset();
       },
       true},
      {"schema 3 without a purpose", [](Transaction& t) { t.purpose.reset(); }, false},
      {"attempt 0", [](Transaction& t) { t.attempt = 0; }, false},
      {"no digest", [](Transaction& t) { t.manifest_sha256.reset(); }, false},
      {"digest not lower-case hex", [](Transaction& t) { t.manifest_sha256 = std::string(64, 'F'); }, false},
      {"job of 80", [](Transaction& t) { t.job = std::string(40, '1') + std::string(40, '-'); }, true},
      {"job of 81", [](Transaction& t) { t.job = std::string(81, '1'); }, false},
      {"empty job", [](Transaction& t) { t.job.clear(); }, false},
      {"job with a letter", [](Transaction& t) { t.job = "12a"; }, false},
      {"job with a space", [](Transaction& t) { t.job = "12 3"; }, false},
      {"reused attempt 1 of 2", [](Transaction& t) { t.retained_from_attempt = 1; }, true},
      {"reused attempt 0", [](Transaction& t) { t.retained_from_attempt = 0; }, false},
      {"reused attempt equal to this one", [](Transaction& t) { t.retained_from_attempt = 2; }, false},
      {"candidate of 128 MiB", [](Transaction& t) { t.candidate.byte_length = 134'217'728; }, true},
      {"candidate above 128 MiB", [](Transaction& t) { t.candidate.byte_length = 134'217'729; }, false},
      {"candidate of 0 bytes", [](Transaction& t) { t.candidate.byte_length = 0; }, false},
      {"candidate with file index 0", [](Transaction& t) { t.candidate.file_identity.file_index = 0; }, false},
      {"install over nothing", [](Transaction& t) { t.previous = {}; }, true},
      {"install over the same version", [](Transaction& t) { t.previous.identity->version = "1.3.0"; }, false},
      {"install over a newer version", [](Transaction& t) { t.previous.identity->version = "1.3.1"; }, false},
      {"install over the same sequence", [](Transaction& t) { t.previous.identity->release_sequence = 8; }, false},
      {"install over an unacceptable build", [](Transaction& t) { t.previous.identity->sha256 = "ABC"; }, false},
      {"install in any phase", [](Transaction& t) { t.phase = TransactionPhase::RolledBack; }, true},
      {"recheck in phase qualified", recheck(TransactionPhase::Qualified), true},
      {"recheck in phase pointer", recheck(TransactionPhase::Pointer), true},
      {"recheck in phase uninstalled", recheck(TransactionPhase::Uninstalled), true},
      {"recheck in phase staged", recheck(TransactionPhase::Staged), false},
      {"recheck of another file",
       [&](Transaction& t) {
         recheck(TransactionPhase::Qualified)(t);
         // Version, sequence and digest still match the candidate. A recheck must concern the very
         // same file on disk, not just an equal build.
         t.previous.identity->file_identity.file_index = 9;
       },
       false},
      {"recheck over nothing",
       [&](Transaction& t) {
         recheck(TransactionPhase::Qualified)(t);
         // An absent baseline is fine for an install, as a row above shows, but a recheck needs a
         // build to look at.
         t.previous = {};
       },
       false},
      {"recheck reusing an attempt",
       [&](Transaction& t) {
         recheck(TransactionPhase::Qualified)(t);
         // The same value passes for an install of attempt 2, so it is the recheck that rules out
         // reuse.
         t.retained_from_attempt = 1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change cannot leak into the next.
    Transaction transaction = sample_transaction();
    c.change(transaction);
    // Compares acceptance alone, not the error, so a row that breaks two rules would pass without
    // showing which one refused it. Keep each refused row down to one broken rule.
    EXPECT_EQ(transaction_check(transaction).has_value(), c.acceptable);
  }
}

TEST(RepairIntent, WritesAllKeysAndChecksUnfinishedRepairsOnly) {
  // Previous and replacement may be the same identity: a repair can put back the build that was
  // there.
  const RepairIntent intent{1, sample_identity(), sample_identity(), kDigestB, false};
  const auto text = serialize_repair_intent(intent);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schemaVersion":1,"previous":)" + kSampleIdentityText + R"(,"replacement":)" +
                       kSampleIdentityText + R"(,"manifestSha256":")" + kDigestB + R"(","completed":false})");
  EXPECT_EQ(*deserialize_repair_intent(*text), intent);
  EXPECT_TRUE(repair_intent_check(intent).has_value());

  RepairIntent broken = intent;
  // An empty digest makes the replacement unacceptable while the repair is still open.
  broken.replacement.sha256.clear();
  EXPECT_FALSE(repair_intent_check(broken).has_value());
  // The same broken identity passes once the repair is marked completed, because the identities no
  // longer matter then.
  broken.completed = true;
  EXPECT_TRUE(repair_intent_check(broken).has_value());
  // The record is still completed here, which shows that the schema version is checked in either
  // case.
  broken.schema_version = 2;
  EXPECT_FALSE(repair_intent_check(broken).has_value());
  // Starts over from the good, unfinished intent so that the foreign product id is the one thing
  // wrong.
  broken = intent;
  broken.previous.product_id = "other";
  EXPECT_FALSE(repair_intent_check(broken).has_value());
}

// A download under way, 10 of 100 bytes, with no offer members and no verification yet; the base
// for the rows about states and bytes.
UpdateJournalRecord downloading() {
  return {1, UpdateJournalState::Downloading, "corvane-overlay", 5, "1.2.0", 10, 100};
}

// An ordinary offer of 1.2.0 over the installed 1.1.0, deferred once.
UpdateJournalRecord deferred_offer() {
  // Bytes, verification flags and rollback target keep their defaults, which an offer needs: rows
  // below refuse an offer with expected bytes or a rollback target.
  UpdateJournalRecord r{2, UpdateJournalState::Available, "corvane-overlay", 5, "1.2.0"};
  r.last_accepted_version = "1.1.0";
  r.offer_channel = ReleaseChannel::Stable;
  r.offer_baseline = OfferBaseline::Installed;
  r.offer_priority = UpdatePriority::Ordinary;
  // The time and the flag belong together for an ordinary offer; either one without the other is
  // refused below.
  r.deferred_until_seconds = 1'700'000'000;
  r.deferral_used = true;
  return r;
}

TEST(UpdateJournal, WritesVersionsAsNullAndFlagsOnlyWhileSet) {
  const auto plain = update_journal_text(downloading());
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // The two version members appear as null when empty, unlike the offer members, which leave no
  // key at all.
  EXPECT_EQ(*plain, R"({"schemaVersion":1,"state":"downloading","productId":"corvane-overlay","releaseSequence":5,)"
                    R"("version":"1.2.0","downloadedBytes":10,"expectedBytes":100,"hashVerified":false,)"
                    R"("signatureVerified":false,"lastAcceptedVersion":null,"rollbackTargetVersion":null})");
  EXPECT_EQ(*deserialize_update_journal_record(*plain), downloading());

  const auto offer = update_journal_text(deferred_offer());
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  // The restart and withdrawal flags are false in this record and so have no key, while the set
  // deferral flag is written.
  EXPECT_EQ(*offer, R"({"schemaVersion":2,"state":"available","productId":"corvane-overlay","releaseSequence":5,)"
                    R"("version":"1.2.0","downloadedBytes":0,"expectedBytes":0,"hashVerified":false,)"
                    R"("signatureVerified":false,"lastAcceptedVersion":"1.1.0","rollbackTargetVersion":null,)"
                    R"("offerChannel":"stable","offerBaseline":"installed","offerPriority":"ordinary",)"
                    R"("deferredUntilSeconds":1700000000,"deferralUsed":true})");
  EXPECT_EQ(*deserialize_update_journal_record(*offer), deferred_offer());
}

TEST(UpdateJournal, ReaderRefusesNullBaselineOnly) {
  // Left without its closing brace so that each check can append the keys it is about.
  const std::string head =
      R"({"schemaVersion":1,"state":"idle","productId":"corvane-overlay","releaseSequence":5,"version":"1.2.0",)"
      R"("downloadedBytes":0,"expectedBytes":0,"hashVerified":false,"signatureVerified":false)";
  // For the baseline null is an error, while a missing key, checked next, reads as none. The other
  // optional members take both.
  EXPECT_EQ(error_text(deserialize_update_journal_record(head + R"(,"offerBaseline":null})")),
            "invalid type: null, expected string or map");
  EXPECT_EQ(deserialize_update_journal_record(head + "}")->offer_baseline, std::nullopt);
  const auto nulls = deserialize_update_journal_record(
      head + R"(,"lastAcceptedVersion":null,"offerChannel":null,"offerPriority":null,"deferredUntilSeconds":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  // A flag may be left out, but as a plain boolean it has no null form.
  EXPECT_EQ(error_text(deserialize_update_journal_record(head + R"(,"deferralUsed":null})")),
            "invalid type: null, expected a boolean");
  // Nine plain values are followed by the last accepted version, the rollback target, the channel
  // and the baseline, so the thirteenth value is the null that is refused. Stopping after twelve,
  // as below, leaves the baseline missing and is accepted.
  EXPECT_EQ(error_text(deserialize_update_journal_record(
                R"([1,"idle","corvane-overlay",5,"1.2.0",0,0,false,false,null,null,null,null])")),
            "invalid type: null, expected string or map");
  EXPECT_TRUE(
      deserialize_update_journal_record(R"([1,"idle","corvane-overlay",5,"1.2.0",0,0,false,false,null,null,null])")
          .has_value());
}

TEST(UpdateJournal, AcceptanceRulesAndTheWriterRefusingWhatFailsThem) {
  // Holds a function that makes the record, since the rows start from two different bases.
  struct Case {
    std::string name;
    std::function<UpdateJournalRecord()> record;
    bool acceptable;
  };
  // Joins a base and a change into a maker. Both are captured by value because the maker outlives
  // this call.
  const auto from = [](std::function<UpdateJournalRecord()> base, std::function<void(UpdateJournalRecord&)> change) {
    return [base, change] {
      UpdateJournalRecord r = base();
      change(r);
      return r;
    };
  };
  // Meets all that a finished download needs: 10 of 10 bytes and both checks passed. Rows then
  // take one of these away.
  const auto verified = [](UpdateJournalState state) {
    return [state](UpdateJournalRecord& r) {
      r.state = state;
      r.downloaded_bytes = r.expected_bytes = 10;
      r.hash_verified = r.signature_verified = true;
    };
  };
  // The target is copied, as the parameter ends with the call; verified is captured by reference,
  // so the result must not leave this test.
  const auto rolled_back = [&](std::string target) {
    return [&, target](UpdateJournalRecord& r) {
      verified(UpdateJournalState::RolledBack)(r);
      r.last_accepted_version = "1.1.0";
      r.rollback_target_version = target;
    };
  };
  // A critical offer cannot be put off, so both halves of the deferral have to go for the sample
  // to stay acceptable.
  const auto critical = [](UpdateJournalRecord& r) {
    r.offer_priority = UpdatePriority::Critical;
    r.deferred_until_seconds.reset();
    r.deferral_used = false;
  };
  // The first group varies the download and the second the offer. A record without an offer must
  // have none of its members, so a lone channel, deferral time or restart flag is refused.
  const std::vector<Case> cases = {
      {"downloading", downloading, true},
      {"other product", from(downloading, [](auto& r) { r.product_id = "x"; }), false},
      {"sequence 0", from(downloading, [](auto& r) { r.release_sequence = 0; }), false},
      {"sequence 2^53", from(downloading, [](auto& r) { r.release_sequence = kMaxReleaseSequence + 1; }), false},
      {"version not semantic", from(downloading, [](auto& r) { r.version = "1.2"; }), false},
      {"more bytes than expected", from(downloading, [](auto& r) { r.downloaded_bytes = 101; }), false},
      {"ready", from(downloading, verified(UpdateJournalState::Ready)), true},
      {"ready expecting 0 bytes",
       from(downloading,
            [&](auto& r) {
              verified(UpdateJournalState::Ready)(r);
              // Received and expected bytes still agree at 0 of 0, which leaves the empty download
              // as the reason.
              r.downloaded_bytes = r.expected_bytes = 0;
            }),
       false},
      {"ready unsigned",
       from(downloading,
            [&](auto& r) {
              verified(UpdateJournalState::Ready)(r);
              r.signature_verified = false;
            }),
       false},
      {"installing half downloaded",
       from(downloading,
            [&](auto& r) {
              verified(UpdateJournalState::Installing)(r);
              // Both verification flags stay true, so 5 of 10 bytes is what refuses the record.
              r.downloaded_bytes = 5;
            }),
       false},
      {"rolled back to 1.1.0", from(downloading, rolled_back("1.1.0")), true},
      {"rolled back to its own version",
       from(downloading,
            [&](auto& r) {
              rolled_back("1.2.0")(r);
              // Moves the accepted version along with the target; otherwise the mismatch between
              // the two would refuse the record before this row's point, a target equal to the
              // record's own version 1.2.0.
              r.last_accepted_version = "1.2.0";
            }),
       false},
      {"rolled back to another version than accepted", from(downloading, rolled_back("1.0.0")), false},
      {"rolled back without a target",
       from(downloading,
            [&](auto& r) {
              rolled_back("1.1.0")(r);
              r.rollback_target_version.reset();
            }),
       false},
      {"no offer under schema 2", from(downloading, [](auto& r) { r.schema_version = 2; }), false},
      {"no offer, restart required", from(downloading, [](auto& r) { r.restart_required = true; }), false},
      {"no offer, a channel alone", from(downloading, [](auto& r) { r.offer_channel = ReleaseChannel::Stable; }),
       false},
      {"no offer, a deferral", from(downloading, [](auto& r) { r.deferred_until_seconds = 1; }), false},
      {"deferred ordinary offer", deferred_offer, true},
      {"offer while downloading", from(deferred_offer, [](auto& r) { r.state = UpdateJournalState::Downloading; }),
       false},
      {"offer with bytes", from(deferred_offer, [](auto& r) { r.expected_bytes = 1; }), false},
      {"offer with a rollback target", from(deferred_offer, [](auto& r) { r.rollback_target_version = "1.1.0"; }),
       false},
      {"blocked offer needing a restart",
       from(deferred_offer,
            [](auto& r) {
              // Blocked and the restart flag go together for an offer: the rows after this one
              // refuse either without the other.
              r.state = UpdateJournalState::Blocked;
              r.restart_required = true;
            }),
       true},
      {"blocked offer without a restart", from(deferred_offer, [](auto& r) { r.state = UpdateJournalState::Blocked; }),
       false},
      {"available offer needing a restart", from(deferred_offer, [](auto& r) { r.restart_required = true; }), false},
      {"ordinary offer, deferral time without the deferral",
       from(deferred_offer, [](auto& r) { r.deferral_used = false; }), false},
      {"ordinary offer, deferral without a time",
       from(deferred_offer, [](auto& r) { r.deferred_until_seconds.reset(); }), false},
      {"withdrawn deferred offer", from(deferred_offer, [](auto& r) { r.offer_withdrawn = true; }), true},
      {"withdrawn offer never deferred",
       from(deferred_offer,
            [](auto& r) {
              r.offer_withdrawn = true;
              // A withdrawal is recorded just for an offer that was deferred, so removing the
              // whole deferral makes it unacceptable.
              r.deferral_used = false;
              r.deferred_until_seconds.reset();
            }),
       false},
      {"withdrawn offer blocked",
       from(deferred_offer,
            [](auto& r) {
              r.offer_withdrawn = true;
              r.state = UpdateJournalState::Blocked;
              // The restart flag is set so that the blocked state is complete in itself and the
              // withdrawal is what clashes with it.
              r.restart_required = true;
            }),
       false},
      {"critical offer", from(deferred_offer, critical), true},
      {"critical offer deferred",
       from(deferred_offer,
            [&](auto& r) {
              critical(r);
              r.deferral_used = true;
            }),
       false},
      {"critical offer withdrawn",
       from(deferred_offer,
            [&](auto& r) {
              critical(r);
              r.offer_withdrawn = true;
            }),
       false},
      {"offer over nothing",
       from(deferred_offer,
            [](auto& r) {
              r.offer_baseline = OfferBaseline::Absent;
              // With nothing installed there can be no accepted version; leaving 1.1.0 in place is
              // refused in the next row.
              r.last_accepted_version.reset();
            }),
       true},
      {"offer over nothing with an accepted version",
       from(deferred_offer, [](auto& r) { r.offer_baseline = OfferBaseline::Absent; }), false},
      {"offer over a build without its version", from(deferred_offer, [](auto& r) { r.last_accepted_version.reset(); }),
       false},
      {"offer over the same version", from(deferred_offer, [](auto& r) { r.last_accepted_version = "1.2.0"; }), false},
      {"offer without a baseline under schema 2", from(deferred_offer, [](auto& r) { r.offer_baseline.reset(); }),
       false},
      {"schema-1 offer",
       from(deferred_offer,
            [](auto& r) {
              r.schema_version = 1;
              // Schema 1 has no baseline, so it must be cleared when the version is lowered.
              r.offer_baseline.reset();
            }),
       true},
      {"schema-1 offer with a baseline", from(deferred_offer, [](auto& r) { r.schema_version = 1; }), false},
      {"schema-1 offer without an accepted version",
       from(deferred_offer,
            [](auto& r) {
              r.schema_version = 1;
              r.offer_baseline.reset();
              // Without a baseline, schema 1 cannot say that nothing was installed, and the
              // accepted version becomes mandatory.
              r.last_accepted_version.reset();
            }),
       false},
      {"schema-3 offer", from(deferred_offer, [](auto& r) { r.schema_version = 3; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateJournalRecord record = c.record();
    EXPECT_EQ(update_journal_record_validate(record).has_value(), c.acceptable);
    // The file's writer refuses exactly what the rules refuse, and never hands out text.
    const auto text = update_journal_text(record);
    EXPECT_EQ(text.has_value(), c.acceptable);
    if (text) {
      // Whatever the writer lets out must read back equal, so each accepted row also covers the
      // round trip.
      EXPECT_EQ(*deserialize_update_journal_record(*text), record);
    }
  }
}

}  // namespace
}  // namespace zel::records::testing

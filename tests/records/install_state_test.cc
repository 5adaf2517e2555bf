/*
 * Exercises three stored records, a persisted install, an accepted sequence and a root fence,
 * through their text forms and their acceptance rules. Reading and checking are separate stages: a
 * reader looks at structure and integer widths, and a check then decides whether the values are
 * acceptable, so a record can read well and still be refused. The rule tests build a valid sample,
 * let a case change it and compare only whether the check accepts the outcome. Writing an accepted
 * sequence also upgrades its schema and applies the rules, while a root fence is written even with
 * values that its check refuses.
 */
#include "records/install_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "install_samples.h"
#include "records/utf16_text.h"

namespace zel::records::testing {
namespace {

// The path is dereferenced straight after conversion, so callers must pass valid UTF-8. The
// default path is absolute and ends in the managed executable name, which the check requires.
PersistedInstall sample_install(std::string_view path = "/home/u/.local/share/corvane-overlay.exe") {
  // The fields are positional: schema version, product key, path units, volume serial number 7,
  // file index 9 and build version.
  return {1, "corvane-overlay", *utf16_from_utf8(path), 7, 9, "1.2.3-rc_1"};
}

TEST(PersistedInstall, WritesUnitsAsIntegersAndReadsThemBack) {
  // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so the expected array starts
  // 47,104,233,47 and a writer that emitted bytes would fail here.
  const PersistedInstall install = sample_install("/h\xC3\xA9/corvane-overlay.exe");
  const auto text = serialize_persisted_install(install);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schemaVersion":1,"productKey":"corvane-overlay","canonicalPathUtf16":[47,104,233,47,99,111,114,118,)"
            R"(97,110,101,45,111,118,101,114,108,97,121,46,101,120,101],"volumeSerialNumber":7,"fileIndex":9,)"
            R"("buildVersion":"1.2.3-rc_1"})");
  EXPECT_EQ(*deserialize_persisted_install(*text), install);

  // A successful check returns the install in another form: the path is UTF-8 again, volume 7 and
  // index 9 become one file identity, and the schema version is gone.
  const auto remembered = persisted_install_check(install);
  ASSERT_TRUE(remembered.has_value()) << remembered.error().message;
  EXPECT_EQ(*remembered,
            (RememberedInstall{"corvane-overlay", "/h\xC3\xA9/corvane-overlay.exe", {7, 9}, "1.2.3-rc_1"}));

  // The first unit, 47, becomes 65536, one more than 16 bits can hold. The reader itself must
  // refuse it instead of wrapping it to 0.
  std::string element_too_large = *text;
  element_too_large.replace(element_too_large.find("[47"), 3, "[65536");
  EXPECT_EQ(error_text(deserialize_persisted_install(element_too_large)), "invalid value: integer, expected u16");
}

TEST(PersistedInstall, RulesRefuseWhatCannotNameTheManagedExecutable) {
  // The slash in front takes 1 unit and "/corvane-overlay.exe" takes 20, hence the 21 subtracted
  // from the limit. The text is ASCII, so its byte count equals its UTF-16 unit count.
  const std::string longest = "/" + std::string(kMaxPathUtf16Units - 21, 'a') + "/corvane-overlay.exe";
  ASSERT_EQ(longest.size(), kMaxPathUtf16Units);
  struct Case {
    std::string name;
    // A std::function is needed because the path cases carry captured text, which a plain function
    // pointer cannot hold.
    std::function<void(PersistedInstall&)> change;
    bool acceptable;
  };
  // Builds a change that swaps in a whole new path. The inner lambda captures the text by value
  // because it runs in the loop below, long after this parameter is gone.
  const auto path = [](std::string text) {
    return [text](PersistedInstall& i) { i.canonical_path_utf16 = *utf16_from_utf8(text); };
  };
  // The 0 unit and the lone surrogate go in at index 2, just after "/h", so the path still starts
  // with a slash and still ends in the executable name. That leaves the inserted unit as the
  // reason for the refusal. The file name is compared with its letter case, and it must be the
  // last component, without a slash after it.
  const std::vector<Case> cases = {
      {"sample", [](PersistedInstall&) {}, true},
      {"schema 2", [](PersistedInstall& i) { i.schema_version = 2; }, false},
      {"other product", [](PersistedInstall& i) { i.product_key = "corvane"; }, false},
      {"32,767 units", path(longest), true},
      {"32,768 units", path("/a" + longest), false},
      {"no unit", [](PersistedInstall& i) { i.canonical_path_utf16.clear(); }, false},
      {"a 0 unit", [](PersistedInstall& i) { i.canonical_path_utf16.insert(i.canonical_path_utf16.begin() + 2, 0); },
       false},
      {"lone surrogate",
       [](PersistedInstall& i) { i.canonical_path_utf16.insert(i.canonical_path_utf16.begin() + 2, 0xD800); }, false},
      {"relative", path("home/corvane-overlay.exe"), false},
      {"bare name", path("corvane-overlay.exe"), false},
      {"at the root", path("/corvane-overlay.exe"), true},
      {"other letter case", path("/home/Corvane-Overlay.exe"), false},
      {"name as a folder", path("/home/corvane-overlay.exe/"), false},
      {"empty component", path("/home//corvane-overlay.exe"), false},
      {"dot component", path("/home/./corvane-overlay.exe"), false},
      {"dot-dot component", path("/home/../corvane-overlay.exe"), false},
      {"build version of 64", [](PersistedInstall& i) { i.build_version = std::string(64, '1'); }, true},
      {"build version of 65", [](PersistedInstall& i) { i.build_version = std::string(65, '1'); }, false},
      {"build version with a space", [](PersistedInstall& i) { i.build_version = "1.2.3 beta"; }, false},
      {"empty build version", [](PersistedInstall& i) { i.build_version.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sample, so a change cannot leak into the next one.
    PersistedInstall install = sample_install();
    c.change(install);
    EXPECT_EQ(persisted_install_check(install).has_value(), c.acceptable);
  }
}

// A valid stored acceptance record with an install intent over an installed build.
AcceptedSequence sample_acceptance(std::uint32_t schema = 3) {
  // The values depend on one another: the intent repeats the highest digest and the last attempt,
  // 2, and its baseline sequence, 7, is below the greatest accepted, 8. The purpose is left out
  // below schema 3 because a schema 2 record that has one is refused.
  return {schema,
          "corvane-overlay",
          8,
          kDigestB,
          std::nullopt,
          2,
          PendingInstallIntent{kDigestB, InstallBaseline{sample_identity(7)}, 2,
                               schema >= 3 ? std::optional(InstallPurpose::Install) : std::nullopt}};
}

TEST(AcceptedSequence, WritesSortedNormalisedTextThatReadsBackAsValid) {
  const std::string h(64, 'c');
  // This is a schema 2 record whose intent has no purpose. Writing raises the schema to 3 and
  // fills in the purpose "install", so the text is not a plain copy of the fields.
  const AcceptedSequence record{
      2, "corvane-overlay", 5, h, std::nullopt, 2, PendingInstallIntent{h, {}, 2, std::nullopt}};
  const auto text = accepted_sequence_text(record);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Keys are in byte order in the nested objects as well, and the empty retained digest is left
  // out instead of being written as null.
  EXPECT_EQ(*text, R"({"greatestAcceptedSequence":5,"highestAcceptedManifestSha256":")" + h +
                       R"(","lastAttempt":2,"pending":{"attempt":2,"baseline":{"state":"absent"},"manifestSha256":")" +
                       h + R"(","purpose":"install"},"productId":"corvane-overlay","schemaVersion":3})");
  const auto read = deserialize_accepted_sequence(*text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(accepted_sequence_check(*read).has_value());
  // The comparison is with the normalised record, since the one read back has schema 3 and a
  // purpose and so differs from the record first passed in.
  EXPECT_EQ(*read, accepted_sequence_normalized(record));

  // Nested identities are sorted too; schema 4 stays 4.
  AcceptedSequence retained{4, "corvane-overlay", 9, std::nullopt, h, 0, std::nullopt};
  EXPECT_EQ(*accepted_sequence_text(retained),
            R"({"greatestAcceptedSequence":9,"lastAttempt":0,"productId":"corvane-overlay","retainedLaunchSha256":")" +
                h + R"(","schemaVersion":4})");
  const auto installed = accepted_sequence_text(sample_acceptance());
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  // In its own serialised form an identity starts with productId. Here byteLength must come first
  // and fileIndex must precede volumeSerialNumber, which shows that sorting reaches the innermost
  // object.
  EXPECT_NE(installed->find(R"("baseline":{"identity":{"byteLength":1024,"fileIdentity":{"fileIndex":2,)"
                            R"("volumeSerialNumber":1},"productId")"),
            std::string::npos)
      << *installed;
  // The sample already has schema 3 and a purpose, so normalising changes nothing and the record
  // reads back equal to itself.
  EXPECT_EQ(*deserialize_accepted_sequence(*installed), sample_acceptance());
}

TEST(AcceptedSequence, WriterRefusesWhatTheReaderWouldNotAccept) {
  // Written as schema 3, a schema-1 intent without an attempt is no longer acceptable.
  AcceptedSequence old_intent{
      1, "corvane-overlay", 8, std::nullopt, std::nullopt, 0, PendingInstallIntent{kDigestB, {}, 0, std::nullopt}};
  // This first shows that the record is acceptable under its own schema, so the refusal that
  // follows comes from the upgrade on writing.
  ASSERT_TRUE(accepted_sequence_check(old_intent).has_value());
  EXPECT_FALSE(accepted_sequence_text(old_intent).has_value());

  // The start record has greatest sequence 0, which the check refuses. It is a value to begin from
  // in memory and cannot be stored until something has been accepted.
  AcceptedSequence nothing_accepted = accepted_sequence_start();
  EXPECT_FALSE(accepted_sequence_text(nothing_accepted).has_value());
  // Without an intent a schema 1 record survives the upgrade: no digest and attempt 0 are a valid
  // pair under schema 3 too.
  AcceptedSequence schema_one{1, "corvane-overlay", 8};
  EXPECT_EQ(*accepted_sequence_text(schema_one),
            R"({"greatestAcceptedSequence":8,"lastAttempt":0,"productId":"corvane-overlay","schemaVersion":3})");
}

TEST(AcceptedSequence, ReaderTakesDefaultsNullsAndTheShortArrayForm) {
  const auto start = accepted_sequence_start();
  EXPECT_EQ(start, (AcceptedSequence{3, "corvane-overlay", 0}));
  // The array may stop after the three required fields, and the rest take their defaults. Sequence
  // 0 reads here although the check would refuse it.
  EXPECT_EQ(*deserialize_accepted_sequence(R"([3,"corvane-overlay",0])"), start);
  // For the optional fields null means the same as a missing key. The lastAttempt key is missing
  // altogether and becomes 0.
  EXPECT_EQ(*deserialize_accepted_sequence(
                R"({"schemaVersion":3,"productId":"corvane-overlay","greatestAcceptedSequence":0,)"
                R"("highestAcceptedManifestSha256":null,"retainedLaunchSha256":null,"pending":null})"),
            start);
  // A default covers a missing key only: lastAttempt is a plain integer, so an explicit null is a
  // type error.
  EXPECT_EQ(
      error_text(deserialize_accepted_sequence(
          R"({"schemaVersion":3,"productId":"corvane-overlay","greatestAcceptedSequence":0,"lastAttempt":null})")),
      "invalid type: null, expected u64");
  // An empty object is not null, so it is read as an intent and fails at the first field that it
  // lacks.
  EXPECT_EQ(error_text(deserialize_accepted_sequence(
                R"({"schemaVersion":3,"productId":"corvane-overlay","greatestAcceptedSequence":0,"pending":{}})")),
            "missing field `manifestSha256`");
  // The digest "x" reads because the reader does not look at digest form; that is left to the
  // check.
  const std::string intent = R"({"manifestSha256":"x","baseline":{"state":"absent"},"attempt":1,"purpose":null})";
  EXPECT_EQ(read_json_text<PendingInstallIntent>(intent)->purpose, std::nullopt);
  // A null baseline does not stand for an absent one, which has to be spelled out with its state.
  EXPECT_EQ(error_text(read_json_text<PendingInstallIntent>(R"({"manifestSha256":"x","baseline":null})")),
            "invalid type: null, expected adjacently tagged enum InstallBaseline");
}

TEST(AcceptedSequence, AcceptanceRules) {
  struct Case {
    std::string name;
    std::function<void(AcceptedSequence&)> change;
    bool acceptable;
  };
  // The returned change writes through the pending intent and its baseline identity without
  // testing either, so it may only run on a record that has both, as the sample does.
  const auto baseline_sequence = [](std::uint64_t sequence) {
    return [sequence](AcceptedSequence& r) { r.pending->baseline.identity->release_sequence = sequence; };
  };
  const auto recheck = [](AcceptedSequence& r) { r.pending->purpose = InstallPurpose::Recheck; };
  // Cases run against a record with schema 3, greatest sequence 8, digest B and last attempt 2.
  // Where one change would break two rules, the case adjusts the related fields too, so that the
  // rule named is the one under test.
  const std::vector<Case> cases = {
      {"sample", [](AcceptedSequence&) {}, true},
      {"schema 0", [](AcceptedSequence& r) { r.schema_version = 0; }, false},
      {"schema 5", [](AcceptedSequence& r) { r.schema_version = 5; }, false},
      {"other product", [](AcceptedSequence& r) { r.product_id = "other"; }, false},
      {"greatest 0", [](AcceptedSequence& r) { r.greatest_accepted_sequence = 0; }, false},
      {"greatest 2^53 - 1", [](AcceptedSequence& r) { r.greatest_accepted_sequence = kMaxReleaseSequence; }, true},
      {"greatest 2^53", [](AcceptedSequence& r) { r.greatest_accepted_sequence = kMaxReleaseSequence + 1; }, false},
      {"schema 1, nothing else",
       [](AcceptedSequence& r) {
         // The whole record is replaced because the sample's digest, attempt and intent are not
         // allowed to accompany a bare schema 1 record.
         r = {1, "corvane-overlay", 3};
       },
       true},
      {"schema 1, last attempt 1",
       [](AcceptedSequence& r) { r = {1, "corvane-overlay", 3, std::nullopt, std::nullopt, 1}; }, false},
      {"schema 1 with a digest",
       [](AcceptedSequence& r) {
         r = {1, "corvane-overlay", 3, kDigestA};
       },
       false},
      {"digest without an attempt",
       [](AcceptedSequence& r) {
         // The intent goes as well, since it would otherwise disagree with last attempt 0. What
         // remains is digest B with no attempt that could have produced it.
         r.pending.reset();
         r.last_attempt = 0;
       },
       false},
      {"upper-case digest",
       [](AcceptedSequence& r) {
         // Without an intent there is no second digest to disagree with, so only the letter case
         // of this one is at issue.
         r.pending.reset();
         r.highest_accepted_manifest_sha256 = std::string(64, 'B');
       },
       false},
      {"retained under schema 4",
       [](AcceptedSequence& r) {
         // The retained digest needs schema 4 and no pending intent. The highest digest and last
         // attempt 2 may stay beside it.
         r.schema_version = 4;
         r.pending.reset();
         r.retained_launch_sha256 = kDigestA;
       },
       true},
      {"retained under schema 3",
       [](AcceptedSequence& r) {
         r.pending.reset();
         r.retained_launch_sha256 = kDigestA;
       },
       false},
      {"retained with an intent",
       [](AcceptedSequence& r) {
         // The schema is raised to 4 so that the retained digest itself is allowed, leaving the
         // sample's pending intent as the conflict.
         r.schema_version = 4;
         r.retained_launch_sha256 = kDigestA;
       },
       false},
      {"retained digest too short",
       [](AcceptedSequence& r) {
         r.schema_version = 4;
         r.pending.reset();
         r.retained_launch_sha256 = "ab";
       },
       false},
      {"purpose under schema 2", [](AcceptedSequence& r) { r.schema_version = 2; }, false},
      {"no purpose under schema 2", [](AcceptedSequence& r) { r = sample_acceptance(2); }, true},
      {"no purpose under schema 3", [](AcceptedSequence& r) { r.pending->purpose.reset(); }, false},
      {"intent digest not hex",
       [](AcceptedSequence& r) {
         // Both digests change together and still match, so the refusal comes from "g" not being a
         // hex digit.
         r.pending->manifest_sha256 = std::string(64, 'g');
         r.highest_accepted_manifest_sha256 = r.pending->manifest_sha256;
       },
       false},
      {"intent digest differs from the highest", [](AcceptedSequence& r) { r.pending->manifest_sha256 = kDigestA; },
       false},
      {"intent without the highest digest", [](AcceptedSequence& r) { r.highest_accepted_manifest_sha256.reset(); },
       false},
      {"intent attempt differs from the last", [](AcceptedSequence& r) { r.pending->attempt = 1; }, false},
      {"intent attempt 0",
       [](AcceptedSequence& r) {
         // Both attempts become 0 and so still agree, which keeps the mismatch rule out of this
         // case.
         r.pending->attempt = 0;
         r.last_attempt = 0;
       },
       false},
      {"schema-1 intent with attempt 0",
       [](AcceptedSequence& r) {
         // Under schema 1 an intent stands without a highest digest and with attempt 0. The same
         // intent is refused once the schema is 3.
         r = {1,
              "corvane-overlay",
              8,
              std::nullopt,
              std::nullopt,
              0,
              PendingInstallIntent{kDigestB, {}, 0, std::nullopt}};
       },
       true},
      {"schema-1 intent with attempt 1",
       [](AcceptedSequence& r) {
         r = {1,
              "corvane-overlay",
              8,
              std::nullopt,
              std::nullopt,
              0,
              PendingInstallIntent{kDigestB, {}, 1, std::nullopt}};
       },
       false},
      {"install over nothing", [](AcceptedSequence& r) { r.pending->baseline = {}; }, true},
      {"recheck over nothing",
       [&](AcceptedSequence& r) {
         // A recheck concerns a build that is already installed, so an absent baseline is refused,
         // although an install accepts one.
         recheck(r);
         r.pending->baseline = {};
       },
       false},
      {"recheck of the greatest",
       [&](AcceptedSequence& r) {
         // The two purposes need opposite baselines. With greatest 8, a recheck takes a baseline
         // of exactly 8, while an install takes one from 1 up to 7 and refuses both 0 and 8.
         recheck(r);
         baseline_sequence(8)(r);
       },
       true},
      {"recheck of an older build",
       [&](AcceptedSequence& r) {
         recheck(r);
         baseline_sequence(7)(r);
       },
       false},
      {"install over the greatest", baseline_sequence(8), false},
      {"install over sequence 0", baseline_sequence(0), false},
      {"install over sequence 1", baseline_sequence(1), true},
      {"baseline of another product", [](AcceptedSequence& r) { r.pending->baseline.identity->product_id = "x"; },
       false},
      {"baseline version not semantic", [](AcceptedSequence& r) { r.pending->baseline.identity->version = "v1"; },
       false},
      {"baseline digest upper case",
       [](AcceptedSequence& r) { r.pending->baseline.identity->sha256 = std::string(64, 'A'); }, false},
      {"baseline of 0 bytes", [](AcceptedSequence& r) { r.pending->baseline.identity->byte_length = 0; }, false},
      {"baseline file index 0 is not looked at",
       [](AcceptedSequence& r) { r.pending->baseline.identity->file_identity = {}; }, true},
  };
  // The last case clears the baseline's file identity and is still accepted, whereas the check for
  // a standalone identity refuses file index 0. The two rules must not be merged without keeping
  // that difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedSequence record = sample_acceptance();
    c.change(record);
    EXPECT_EQ(accepted_sequence_check(record).has_value(), c.acceptable);
  }
}

TEST(RootFence, WritesDeclarationOrderAndChecksAgainstHeldIdentities) {
  // The four identities share volume 5 and have different indexes, 10 to 13, so a mix-up between
  // any two of them shows.
  const RootFence held{1, 1, {5, 10}, {5, 11}, {5, 12}, {5, 13}};
  const auto text = serialize_root_fence(held);
  ASSERT_TRUE(text.has_value());
  // Unlike an accepted sequence, a fence keeps its fields in declaration order: schemaVersion
  // comes before custodyAbi, and volumeSerialNumber before fileIndex.
  EXPECT_EQ(*text,
            R"({"schemaVersion":1,"custodyAbi":1,"root":{"volumeSerialNumber":5,"fileIndex":10},)"
            R"("marker":{"volumeSerialNumber":5,"fileIndex":11},"staging":{"volumeSerialNumber":5,"fileIndex":12},)"
            R"("versions":{"volumeSerialNumber":5,"fileIndex":13}})");
  ASSERT_EQ(*deserialize_root_fence(*text), held);
  EXPECT_TRUE(root_fence_check(held, held).has_value());

  RootFence abi_two = held;
  abi_two.custody_abi = 2;
  // A fence with an unsupported ABI number still makes the round trip through text; the refusal
  // comes only from the check.
  ASSERT_TRUE(deserialize_root_fence(*serialize_root_fence(abi_two)).has_value());
  EXPECT_FALSE(root_fence_check(abi_two, held).has_value());
  RootFence schema_two = held;
  schema_two.schema_version = 2;
  EXPECT_FALSE(root_fence_check(schema_two, held).has_value());
  // The set of identities is unchanged but two have traded roles, so the check has to compare
  // field by field.
  RootFence swapped = held;
  std::swap(swapped.staging, swapped.versions);
  EXPECT_FALSE(root_fence_check(swapped, held).has_value());
  RootFence other_volume = held;
  other_volume.versions.volume_serial_number = 6;
  // The same fence is given as both the stored and the held one, so the comparison itself cannot
  // fail. It is refused because one identity is on volume 6 and the others are on 5.
  EXPECT_FALSE(root_fence_check(other_volume, other_volume).has_value());
}

TEST(RootFence, ReaderTakesFullWidthsInAnyKeyOrderAndNothingElse) {
  // The root holds the largest 32-bit and 64-bit values. A reader that went through a double would
  // lose the low digits of the file index.
  const RootFence fence{1, 1, {4294967295u, 18446744073709551615u}, {7, 2}, {7, 3}, {7, 4}};
  const std::string text =
      R"({"schemaVersion":1,"custodyAbi":1,"root":{"volumeSerialNumber":4294967295,"fileIndex":18446744073709551615},)"
      R"("marker":{"volumeSerialNumber":7,"fileIndex":2},"staging":{"volumeSerialNumber":7,"fileIndex":3},)"
      R"("versions":{"volumeSerialNumber":7,"fileIndex":4}})";
  EXPECT_EQ(serialize_root_fence(fence).value_or(""), text);
  // On a failed read value_or supplies an empty fence, which differs from the expected one, so the
  // test reports a mismatch instead of dereferencing a missing value.
  EXPECT_EQ(deserialize_root_fence(text).value_or(RootFence{}), fence);
  // Keys in another order and white space around the value are fine.
  EXPECT_EQ(deserialize_root_fence(
                " \n{\"custodyAbi\":1,\"schemaVersion\":1,\"versions\":{\"fileIndex\":4,\"volumeSerialNumber\":7},"
                "\"staging\":{\"volumeSerialNumber\":7,\"fileIndex\":3},\"marker\":{\"volumeSerialNumber\":7,"
                "\"fileIndex\":2},\"root\":{\"volumeSerialNumber\":4294967295,\"fileIndex\":18446744073709551615}}"
                "\t\r\n")
                .value_or(RootFence{}),
            fence);

  // Only the first match is replaced, and the text looked for must occur, since
  // std::string::replace throws when given npos. A search for fileIndex 2 lands in the marker,
  // because the root's index starts with 1.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Several entries sit one past a limit: 18446744073709551616 for 64 bits and 4294967296 for 32
  // bits. The last one gives the marker as an array with one element too many.
  const std::string refused[] = {
      "",
      "[]",
      text + "x",
      text + text,
      replaced("\"schemaVersion\":1,", ""),                                // missing key
      replaced("\"custodyAbi\":1", "\"custodyAbi\":1,\"custodyAbi\":1"),  // repeated key
      replaced("\"custodyAbi\":1", "\"custodyAbi\":1,\"extra\":1"),       // unknown key
      replaced("\"fileIndex\":2}", "\"fileIndex\":2,\"extra\":0}"),
      replaced("\"fileIndex\":2", "\"fileIndex\":2.0"),  // not an integer
      replaced("\"fileIndex\":2", "\"fileIndex\":-2"),
      replaced("\"fileIndex\":2", "\"fileIndex\":\"2\""),
      replaced("\"fileIndex\":18446744073709551615", "\"fileIndex\":18446744073709551616"),
      replaced("\"volumeSerialNumber\":4294967295", "\"volumeSerialNumber\":4294967296"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":4294967296"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":null"),
      replaced("\"marker\":{\"volumeSerialNumber\":7,\"fileIndex\":2}", "\"marker\":[7,2,0]"),
  };
  for (const auto& bad : refused) EXPECT_FALSE(deserialize_root_fence(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zel::records::testing

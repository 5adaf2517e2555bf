/*
 * Checks the release manifest at two levels of strictness. The deserializer looks at structure,
 * key names and integer widths, while parse_release_manifest also judges the contents and bounds
 * the size of the text. Most cases start from sample_manifest or its text form and change one
 * thing, so a refusal can be traced to that change. The sample record and the sample text must
 * therefore stay in step, and the unchanged sample has to remain acceptable to both levels.
 */
#include "records/release_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "install_samples.h"

namespace zel::records::testing {
namespace {

// Parentheses matter: with braces this would be a string of two characters, the one with code 40
// and 'e'. Forty lower-case hex digits are what the parser accepts; the cases below refuse 39
// digits and upper case.
const std::string kGitSha(40, 'e');

// Fills the two optional records only for schema 3, matching the rule that schema 3 needs both and
// schema 2 allows neither. Passing another number gives a manifest without them. With the default
// argument the result equals kSampleManifestText.
ReleaseManifest sample_manifest(std::uint32_t schema = 3) {
  ReleaseManifest manifest;
  manifest.schema_version = schema;
  manifest.product_id = "corvane-overlay";
  manifest.release_sequence = 12;
  manifest.version = "1.4.0";
  manifest.channel = ReleaseChannel::Beta;
  manifest.update_priority = UpdatePriority::Critical;
  manifest.minimum_launcher_version = "0.2.0";
  if (schema == 3) {
    manifest.managed_release = ManagedRelease{1, "commercial-candidate", kGitSha};
    manifest.release_notes = ReleaseNotes{{"Исправления"}, {"Fixes", "More fixes"}};
  }
  // Platform::Host appears as "linux" in the expected texts, so they describe a Linux build.
  manifest.artifact = {"1.4.0/corvane-overlay.exe", 4096, kDigestA, Platform::Host, Architecture::X86_64};
  manifest.signature_key_id = "key-1";
  manifest.detached_signature = "untrusted comment: x";
  manifest.manifest_signature = "c2lnbmF0dXJl";
  return manifest;
}

// Must equal the written form of sample_manifest() byte for byte, including key order. It is built
// from kGitSha during static initialization, which works because that constant is defined earlier
// in the same file.
const std::string kSampleManifestText =
    R"({"schemaVersion":3,"productId":"corvane-overlay","releaseSequence":12,"version":"1.4.0","channel":"beta",)"
    R"("updatePriority":"critical","minimumLauncherVersion":"0.2.0","managedRelease":{"custodyAbi":1,)"
    R"("buildProfile":"commercial-candidate","overlayGitSha":")" +
    kGitSha +
    R"("},"releaseNotes":{"ru":["Исправления"],"en":["Fixes","More fixes"]},)"
    R"("artifact":{"relativePath":"1.4.0/corvane-overlay.exe","byteLength":4096,"sha256":")" +
    kDigestA +
    R"(","platform":"linux","architecture":"x86_64"},"signatureKeyId":"key-1",)"
    R"("detachedSignature":"untrusted comment: x","manifestSignature":"c2lnbmF0dXJl"})";

// Replaces the first occurrence only and works on a copy. If the searched text does not occur,
// find gives npos and replace throws std::out_of_range, so a stale case fails loudly instead of
// testing an unchanged manifest. To insert before a key, a case searches for the key and repeats
// it at the end of the replacement.
std::string with(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

// Covers the writer alone and the round trip, for both schemas that the parser accepts.
TEST(ReleaseManifest, WritesDeclarationOrderAndReadsBackEqual) {
  for (const std::uint32_t schema : {2u, 3u}) {
    SCOPED_TRACE(schema);
    const ReleaseManifest manifest = sample_manifest(schema);
    const auto text = serialize_release_manifest(manifest);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    if (schema == 3) {
      EXPECT_EQ(*text, kSampleManifestText);
    }
    if (schema == 2) {
      // An absent optional record must leave no key at all. Writing null would not do, because the
      // reader refuses null for both of these records and the text would no longer read back.
      EXPECT_EQ(text->find("managedRelease"), std::string::npos);
      EXPECT_EQ(text->find("releaseNotes"), std::string::npos);
    }
    EXPECT_EQ(*deserialize_release_manifest(*text), manifest);
    // Writing the same manifest again has to give the same bytes.
    EXPECT_EQ(*serialize_release_manifest(manifest), *text);
  }
  EXPECT_EQ(*serialize_release_notes({{"a\tb"}, {"\x1f\xC3\xA9"}}),
            "{\"ru\":[\"a\\tb\"],\"en\":[\"\\u001f\xC3\xA9\"]}");

  // An unsupported platform or architecture is a value the record can hold but the writer must
  // refuse, so the failure appears on writing rather than as an invented word in the text.
  ReleaseManifest unsupported = sample_manifest();
  unsupported.artifact.platform = Platform::Unsupported;
  EXPECT_EQ(error_text(serialize_release_manifest(unsupported)),
            "the enum variant Platform::Unsupported cannot be serialized");
  // Starts again from the sample so that the platform is valid and the architecture alone causes
  // the error. Writing just the artifact shows that the refusal does not depend on the enclosing
  // manifest.
  unsupported = sample_manifest();
  unsupported.artifact.architecture = Architecture::Unsupported;
  EXPECT_EQ(error_text(serialize_release_artifact(unsupported.artifact)),
            "the enum variant Architecture::Unsupported cannot be serialized");
}

// What reads here is not thereby acceptable. A sequence of 2^64 - 1 and notes with no lines both
// read, though the parser refuses them.
TEST(ReleaseManifest, ReaderChecksStructureAndWidthsOnly) {
  // The base for most edits below: it has neither optional record, so one can be inserted in front
  // of the artifact without creating a duplicate key.
  const std::string schema2 = *serialize_release_manifest(sample_manifest(2));
  // The same manifest as kSampleManifestText with its records, nested ones too, written as arrays.
  // Position replaces the key, so the 13 elements must follow the field order.
  std::string array_form = R"([3,"corvane-overlay",12,"1.4.0","beta","critical","0.2.0",[1,"commercial-candidate",")" +
                           kGitSha +
                           R"("],[["Исправления"],["Fixes","More fixes"]],["1.4.0/corvane-overlay.exe",4096,")" +
                           kDigestA + R"(","linux","x86_64"],"key-1","untrusted comment: x","c2lnbmF0dXJl"])";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  // An optional record may be left out but not given as null, in object form and at its place in
  // an array alike. Integers are checked by type before range: 3.0 is refused as floating point
  // although it is whole, and 4294967296 is one past u32. Array lengths are exact, so 12 and 14
  // elements both fail, with different messages. Changing the manifest's fields means updating the
  // list in the unknown field error and the count of 13.
  const std::vector<Case> cases = {
      {"both optional records left out", schema2, ""},
      {"keys in another order",
       R"({"manifestSignature":"c2lnbmF0dXJl","artifact":{"architecture":"x86_64","platform":"linux","sha256":")" +
           kDigestA +
           R"(","byteLength":4096,"relativePath":"1.4.0/corvane-overlay.exe"},"detachedSignature":"untrusted comment: x",)"
           R"("signatureKeyId":"key-1","minimumLauncherVersion":"0.2.0","updatePriority":{"critical":null},)"
           R"("channel":"beta","version":"1.4.0","releaseSequence":12,"productId":"corvane-overlay","schemaVersion":2})",
       ""},
      {"notes as null", with(schema2, R"("artifact")", R"("releaseNotes":null,"artifact")"),
       "invalid type: null, expected struct ReleaseNotes"},
      {"build metadata as null", with(schema2, R"("artifact")", R"("managedRelease":null,"artifact")"),
       "invalid type: null, expected struct ManagedRelease"},
      {"second version", with(schema2, R"("channel")", R"("version":"1.4.0","channel")"), "duplicate field `version`"},
      {"extra key", with(schema2, R"("channel")", R"("notes":[],"channel")"),
       "unknown field `notes`, expected one of `schemaVersion`, `productId`, `releaseSequence`, `version`, `channel`, "
       "`updatePriority`, `minimumLauncherVersion`, `managedRelease`, `releaseNotes`, `artifact`, `signatureKeyId`, "
       "`detachedSignature`, `manifestSignature`"},
      {"schema above u32", with(schema2, R"("schemaVersion":2)", R"("schemaVersion":4294967296)"),
       "invalid value: integer, expected u32"},
      {"negative schema", with(schema2, R"("schemaVersion":2)", R"("schemaVersion":-1)"),
       "invalid value: integer, expected u32"},
      {"schema with a fraction", with(schema2, R"("schemaVersion":2)", R"("schemaVersion":3.0)"),
       "invalid type: floating point, expected u32"},
      {"largest sequence", with(schema2, R"("releaseSequence":12)", R"("releaseSequence":18446744073709551615)"), ""},
      {"the Windows platform word", with(schema2, R"("linux")", R"("windows")"), "unknown variant, expected `linux`"},
      {"another architecture", with(schema2, R"("x86_64")", R"("arm64")"), "unknown variant, expected `x86_64`"},
      {"notes of no line and an empty line",
       with(kSampleManifestText, R"({"ru":["Исправления"],"en":["Fixes","More fixes"]})", R"({"ru":[],"en":[""]})"),
       ""},
      {"a notes line that is no string", with(kSampleManifestText, R"("Fixes")", "1"),
       "invalid type: integer, expected a string"},
      {"array form of 13", array_form, ""},
      {"array form of 12", with(array_form, R"(,"c2lnbmF0dXJl"])", "]"),
       "invalid length 12, expected struct ReleaseManifest with 13 elements"},
      {"array form of 14", with(array_form, R"("c2lnbmF0dXJl"])", R"("c2lnbmF0dXJl",1])"),
       "invalid length 14, expected fewer elements in array"},
      {"array form ending before the artifact", R"([2,"corvane-overlay",12,"1.4.0","beta","critical","0.2.0"])",
       "invalid length 7, expected struct ReleaseManifest with 13 elements"},
      {"array form with null at the 8th place",
       with(array_form, R"([1,"commercial-candidate",")" + kGitSha + R"("])", "null"),
       "invalid type: null, expected struct ManagedRelease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected error stands for success, which error_text reports as "<read>".
    EXPECT_EQ(error_text(deserialize_release_manifest(c.text)), c.error.empty() ? "<read>" : c.error);
  }
  // The table only shows that the array form reads; this shows that each element landed in the
  // right field.
  EXPECT_EQ(*deserialize_release_manifest(array_form), sample_manifest());
}

// The parser's answer is compared only as accepted or refused, not by message. Each refused case
// should therefore break a single rule, or it would no longer show which rule is at work.
TEST(ReleaseManifest, ParseTakesInOnlyAcceptableManifests) {
  // The letter takes two bytes in UTF-8, so this line is 600 bytes long. That it passes, and fails
  // with one letter more, shows that the limit of 300 counts characters and not bytes.
  const std::string cyrillic_300 = [] {
    std::string line;
    for (int i = 0; i < 300; ++i) line += "ж";
    return line;
  }();
  const std::string nine_lines = R"(["a","b","c","d","e","f","g","h","i"])";
  // The change is applied to a fresh schema 3 sample, so it may dereference both optional records
  // unless it has reset them itself.
  struct Case {
    std::string name;
    std::function<void(ReleaseManifest&)> change;
    bool accepted;
  };
  // The inner lambda keeps its own copy of the line, because it is stored in the table and runs
  // long after the parameter is gone. It replaces the first English line and leaves the second one
  // valid.
  const auto en_line = [](std::string line) { return [line](ReleaseManifest& m) { m.release_notes->en[0] = line; }; };
  // Limits are tested on both sides where possible: 8 and 9 lines, signatures of 128 and 129
  // bytes, sequences 2^53 - 1 and 2^53. The long version is "1.4.0-" plus 59 letters, 6 + 59 = 65
  // bytes. Outer white space is refused even as a no-break space, and so are control characters
  // such as U+0085, but repeated spaces inside a line are allowed.
  const std::vector<Case> cases = {
      {"sample", [](ReleaseManifest&) {}, true},
      {"schema 2", [](ReleaseManifest& m) { m = sample_manifest(2); }, true},
      {"a line of 300 characters", en_line(cyrillic_300), true},
      {"a line of 301 characters", en_line(cyrillic_300 + "ж"), false},
      {"a line starting with a space", en_line(" Fixes"), false},
      {"a line ending with a space", en_line("Fixes "), false},
      {"a line ending with a no-break space", en_line("Fixes\xC2\xA0"), false},
      {"a line with a tab", en_line("Fi\txes"), false},
      {"a line with U+0085", en_line("Fi\xC2\x85xes"), false},
      {"an empty line", en_line(""), false},
      {"inner spaces", en_line("More  fixes here"), true},
      {"8 lines", [](ReleaseManifest& m) { m.release_notes->ru.assign(8, "a"); }, true},
      {"9 lines", [](ReleaseManifest& m) { m.release_notes->ru.assign(9, "a"); }, false},
      {"no lines", [](ReleaseManifest& m) { m.release_notes->en.clear(); }, false},
      {"schema 3 without notes", [](ReleaseManifest& m) { m.release_notes.reset(); }, false},
      {"schema 3 without build metadata", [](ReleaseManifest& m) { m.managed_release.reset(); }, false},
      {"schema 2 with build metadata",
       [](ReleaseManifest& m) {
         // Lowers the schema by hand instead of taking sample_manifest(2), which would clear both
         // records. Only the build metadata is left to cause the refusal; the next case does the
         // reverse with the notes.
         m.schema_version = 2;
         m.release_notes.reset();
       },
       false},
      {"schema 2 with notes",
       [](ReleaseManifest& m) {
         m.schema_version = 2;
         m.managed_release.reset();
       },
       false},
      {"schema 4", [](ReleaseManifest& m) { m.schema_version = 4; }, false},
      {"custody revision 2", [](ReleaseManifest& m) { m.managed_release->custody_abi = 2; }, false},
      {"other build profile", [](ReleaseManifest& m) { m.managed_release->build_profile = "commercial"; }, false},
      {"upper-case source revision",
       [](ReleaseManifest& m) { m.managed_release->overlay_git_sha = std::string(40, 'E'); }, false},
      {"short source revision", [](ReleaseManifest& m) { m.managed_release->overlay_git_sha = std::string(39, 'e'); },
       false},
      {"sequence 0", [](ReleaseManifest& m) { m.release_sequence = 0; }, true},
      {"sequence 2^53 - 1", [](ReleaseManifest& m) { m.release_sequence = kMaxReleaseSequence; }, true},
      {"sequence 2^53", [](ReleaseManifest& m) { m.release_sequence = kMaxReleaseSequence + 1; }, false},
      {"version 1.2", [](ReleaseManifest& m) { m.version = "1.2"; }, false},
      {"version of 65 bytes", [](ReleaseManifest& m) { m.version = "1.4.0-" + std::string(59, 'a'); }, false},
      {"launcher version v0.2.0", [](ReleaseManifest& m) { m.minimum_launcher_version = "v0.2.0"; }, false},
      {"signature of 128 bytes", [](ReleaseManifest& m) { m.manifest_signature = std::string(128, '~'); }, true},
      {"signature of 129 bytes", [](ReleaseManifest& m) { m.manifest_signature = std::string(129, 'a'); }, false},
      {"signature with a space", [](ReleaseManifest& m) { m.manifest_signature = "c2ln bmF0"; }, false},
      {"empty signature", [](ReleaseManifest& m) { m.manifest_signature.clear(); }, false},
      {"key id with a space", [](ReleaseManifest& m) { m.signature_key_id = "key 1"; }, false},
      {"key id of 129 bytes", [](ReleaseManifest& m) { m.signature_key_id = std::string(129, 'k'); }, false},
      {"empty key id", [](ReleaseManifest& m) { m.signature_key_id.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseManifest manifest = sample_manifest();
    c.change(manifest);
    const auto text = serialize_release_manifest(manifest);
    // The writer has to accept even the manifests that are unfit for release, so that the refusal
    // below comes from the parser.
    ASSERT_TRUE(text.has_value());
    const auto parsed = parse_release_manifest(*text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      // Acceptance must not alter anything: the parsed record equals the one written, with no
      // trimming or normalizing.
      EXPECT_EQ(*parsed, manifest);
    }
  }
}

// These cases concern the text as a whole: its size, what may surround the object, and that there
// is exactly one.
TEST(ReleaseManifest, ParseBoundsTheWholeText) {
  const std::string padded = " \t\r\n" + kSampleManifestText + "\n";
  EXPECT_TRUE(parse_release_manifest(padded).has_value());
  // Pads the sample with spaces to exactly kMaxManifestBytes. The subtraction is unsigned, so the
  // sample must stay shorter than the limit. One further space is refused although it means
  // nothing in JSON, because the bound applies to the raw text.
  const std::string largest = kSampleManifestText + std::string(kMaxManifestBytes - kSampleManifestText.size(), ' ');
  EXPECT_TRUE(parse_release_manifest(largest).has_value());
  EXPECT_FALSE(parse_release_manifest(largest + " ").has_value());
  EXPECT_FALSE(parse_release_manifest("").has_value());
  EXPECT_FALSE(parse_release_manifest(kSampleManifestText + "x").has_value());
  EXPECT_FALSE(parse_release_manifest(kSampleManifestText + kSampleManifestText).has_value());
  // The reader's refusal of null for an optional record has to reach the caller through the parser
  // as well.
  EXPECT_FALSE(parse_release_manifest(with(kSampleManifestText, R"("artifact")", R"("releaseNotes":null,"artifact")"))
                   .has_value());
}

// Changes one thing at a time: a string, the order of lines, the presence of an optional record,
// and a number in the nested artifact. The copy is reset from the original between steps, since a
// leftover difference would make the later checks pass without testing anything.
TEST(ReleaseManifest, EqualityTakesEveryFieldAndTheOrderOfLines) {
  const ReleaseManifest manifest = sample_manifest();
  EXPECT_EQ(manifest, sample_manifest());
  ReleaseManifest other = manifest;
  other.manifest_signature += "A";
  EXPECT_NE(other, manifest);
  other = manifest;
  // Needs two differing English lines in the sample; with equal ones the swap would change
  // nothing.
  std::swap(other.release_notes->en[0], other.release_notes->en[1]);
  EXPECT_NE(other, manifest);
  other = manifest;
  other.release_notes.reset();
  EXPECT_NE(other, manifest);
  other = manifest;
  other.artifact.byte_length += 1;
  EXPECT_NE(other, manifest);
}

}  // namespace
}  // namespace zel::records::testing

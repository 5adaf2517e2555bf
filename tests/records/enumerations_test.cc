/*
 * Checks how enumerations travel as JSON words, in both directions. Reading takes a string or a
 * map with a single key and null, from text or from an already parsed value, and the exact error
 * texts are compared. The last test walks the word table of each listed enumeration, so a new word
 * in such a table is covered without a new case, while a new enumeration has to be added to the
 * list by hand.
 */
#include "records/enumerations.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "records/json_record.h"
#include "records/parsed_value.h"

namespace zel::records {
namespace {

// Gives "<read>" on success, so a text that should have been refused shows as a mismatch and the
// error of a successful result is not touched.
template <class E>
std::string read_error(std::string_view text) {
  const auto result = read_json_text<E>(text);
  return result ? std::string("<read>") : result.error().message;
}

TEST(EnumerationReader, AcceptsTheNameOrAMapWithTheNameAndNull) {
  EXPECT_EQ(read_json_text<TransactionPhase>(R"("staged")"), TransactionPhase::Staged);
  EXPECT_EQ(read_json_text<TransactionPhase>(R"({"staged":null})"), TransactionPhase::Staged);
  EXPECT_EQ(read_json_text<TransactionPhase>(R"({ "\u0073taged" : null })"), TransactionPhase::Staged);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"staged":1})", "invalid type: integer, expected unit variant"},
      {R"({"staged":{}})", "invalid type: map, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"staged":null,"intent":null})", "invalid value: map, expected map with a single key"},
      {"7", "invalid type: integer, expected string or map"},
      {R"(["staged"])", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"("Staged")",
       "unknown variant, expected one of `staged`, `intent`, `directory`, `pointer`, `rollback_pending`, "
       "`rolled_back`, `absence_restored`, `qualified`, `abandoned`, `uninstalling`, `uninstalled`"},
      {R"({"Staged":1})", "unknown variant, expected one of `staged`, `intent`, `directory`, `pointer`, "
                          "`rollback_pending`, `rolled_back`, `absence_restored`, `qualified`, `abandoned`, "
                          "`uninstalling`, `uninstalled`"},
  };
  // In {"Staged":1} both the name and the value are wrong, and the name is reported: the key is
  // looked up before its value is judged.
  for (const auto& [text, message] : refused) EXPECT_EQ(read_error<TransactionPhase>(text), message) << text;

  // The same from a parsed value.
  EXPECT_EQ(read_json_value<TransactionPhase>(JsonValue::object()).error().message,
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_json_value<TransactionPhase>(JsonValue(true)).error().message,
            "invalid type: boolean, expected string or map");
}

TEST(EnumerationReader, WordsBelongToTheirOwnEnumerationOnly) {
  // Two enumerations share this word, and the requested type decides which value it becomes.
  EXPECT_EQ(read_json_text<TransactionPhase>(R"("rollback_pending")"), TransactionPhase::RollbackPending);
  EXPECT_EQ(read_json_text<UpdateJournalState>(R"("rollback_pending")"), UpdateJournalState::RollbackPending);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves out the long list of words.
  EXPECT_EQ(read_error<TransactionPhase>(R"("rollbackPending")").rfind("unknown variant", 0), 0u);
  EXPECT_EQ(read_error<UpdateJournalState>(R"("rollbackPending")").rfind("unknown variant", 0), 0u);
  EXPECT_EQ(read_error<ReleaseChannel>(R"("Stable")"), "unknown variant, expected `stable` or `beta`");
  EXPECT_EQ(read_json_text<DiagnosticCode>(R"("MissingGamePath")"), DiagnosticCode::MissingGamePath);
  EXPECT_EQ(read_error<DiagnosticCode>(R"("missingGamePath")").rfind("unknown variant", 0), 0u);
}

TEST(EnumerationReader, PlatformAndArchitectureAreThisHosts) {
  // These expectations hold for a build on Linux x86_64, where "linux" and "x86_64" are the only
  // words the two readers know.
  EXPECT_EQ(read_json_text<Platform>(R"("linux")"), Platform::Host);
  EXPECT_EQ(read_error<Platform>(R"("windows")"), "unknown variant, expected `linux`");
  EXPECT_EQ(read_error<Platform>(R"("Unsupported")"), "unknown variant, expected `linux`");
  EXPECT_EQ(read_json_text<Architecture>(R"("x86_64")"), Architecture::X86_64);
  EXPECT_EQ(read_error<Architecture>(R"("aarch64")"), "unknown variant, expected `x86_64`");

  // Unsupported has no word of its own: its name cannot be read above, and writing it is an error
  // instead of a made-up string.
  EXPECT_EQ(write_json_text(Platform::Unsupported).error().message,
            "the enum variant Platform::Unsupported cannot be serialized");
  EXPECT_EQ(write_json_text(Architecture::Unsupported).error().message,
            "the enum variant Architecture::Unsupported cannot be serialized");
  EXPECT_EQ(write_json_text(Platform::Host).value(), R"("linux")");
}

// Every word of every table reads back to its own value and is written as itself; no
// table gives two values the same word or one value two words.
template <class E>
void expect_round_trip() {
  // The type_identity argument selects the overload for E without needing a value of E, and the
  // table must be available at compile time.
  constexpr auto info = json_enum(std::type_identity<E>{});
  std::set<std::string_view> words;
  std::set<E> values;
  for (const auto& [value, word] : *info.words) {
    // insert() reports false for an element already present, which exposes a repeated word here
    // and a repeated value on the next line.
    EXPECT_TRUE(words.insert(word).second) << info.type_name << " repeats " << word;
    EXPECT_TRUE(values.insert(value).second) << info.type_name << " names a value twice";
    // The word is quoted without escaping, so the comparison works for words that need no escapes
    // in JSON.
    const std::string text = "\"" + std::string(word) + "\"";
    EXPECT_EQ(read_json_text<E>(text), value) << text;
    EXPECT_EQ(write_json_text(value).value(), text);
  }
}

TEST(EnumerationTables, EveryWordRoundTrips) {
  // The tuple only carries the types: apply unpacks one value of each, decltype recovers its
  // enumeration and the fold runs the check once for each type.
  std::apply([](auto... e) { (expect_round_trip<decltype(e)>(), ...); },
             std::tuple<ReleaseChannel, UpdatePriority, Platform, Architecture, OfferBaseline, InstallPurpose,
                        TransactionPhase, UpdateJournalState, InstallBaselineState, DiagnosticStage, DiagnosticCode,
                        AppLaunchStage, AppLaunchCause, AppLaunchReason, TicketStatus, TicketCategory, IssueStatus,
                        MessageAuthor, ProductKey, Action, OverlayStatus>{});
}

}  // namespace
}  // namespace zel::records

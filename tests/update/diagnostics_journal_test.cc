/*
 * Exercises the install diagnostics journal through its real file: events are appended, then the
 * file's exact text and mode are compared with what is expected. The expected text comes from the
 * same event writer the records code offers, so these tests pin which events are kept and in what
 * order, while literal strings pin the JSON keys. A fixture supplies the root folder, file layer
 * and clock to the append calls; the timestamp conversion is tested apart with its own clock.
 */
#include "update/diagnostics_journal.h"

#include <gtest/gtest.h>

#include "records/json_writer.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::DiagnosticCode;
using records::DiagnosticEvent;
using records::DiagnosticStage;
using zel::testing::read_file;
using zel::testing::write_file;

DiagnosticEvent event(std::uint64_t ms, std::optional<DiagnosticCode> code = std::nullopt) {
  // The last member stays empty, so expected texts differ only by time and code.
  return {ms, DiagnosticStage::Publish, code, std::nullopt};
}

// The file's text for these events, as the records' writer writes them.
std::string document(const std::vector<DiagnosticEvent>& events, std::uint32_t schema = 1) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("schemaVersion");
  writer.unsigned_integer(schema);
  writer.key("events");
  writer.begin_array();
  for (const auto& e : events) records::write_diagnostic_event(writer, e);
  writer.end_array();
  writer.end_object();
  return std::move(writer).take_text().value();
}

class DiagnosticsJournalTest : public UpdateTest {
 protected:
  void append(const std::vector<DiagnosticEvent>& events) {
    install_diagnostics_append(files, clock, root.native(), events);
  }

  fs::path journal = root / "install-diagnostics.v1.json";
  std::shared_ptr<ManagedRootStore> store = make_store(files);
};

TEST_F(DiagnosticsJournalTest, KeepsTheNewest64Events) {
  std::vector<DiagnosticEvent> all;
  // Odd times carry a code and even ones do not, so both shapes must survive being read back and
  // rewritten by the next append.
  for (std::uint64_t i = 1; i <= 64; ++i) all.push_back(event(i, i % 2 ? std::optional(DiagnosticCode::Storage) : std::nullopt));
  append(all);
  EXPECT_EQ(read_file(journal), document(all));
  EXPECT_EQ(zel::testing::mode_of(journal), 0600u);

  append({event(65)});
  // With 64 events stored, adding 65 must drop event 1 and leave 2 to 65 in order.
  std::vector<DiagnosticEvent> expected(all.begin() + 1, all.end());
  expected.push_back(event(65));
  EXPECT_EQ(read_file(journal), document(expected)) << "the oldest went, the newest is last";
}

TEST_F(DiagnosticsJournalTest, ReplacesAFileItCannotKeep) {
  std::vector<DiagnosticEvent> sixty_five;
  for (std::uint64_t i = 1; i <= 65; ++i) sixty_five.push_back(event(i));
  std::string oversized = document({event(1)});
  // Trailing spaces keep the JSON valid, so size alone sets this file apart from one that would be
  // kept.
  oversized.resize(32'769, ' ');
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"32,769 bytes", oversized, 0600},
      {"65 events", document(sixty_five), 0600},
      {"schema 2", document({event(1)}, 2), 0600},
      {"not JSON", "not json", 0600},
      {"an unknown stage", "{\"schemaVersion\":1,\"events\":[{\"unixMs\":1,\"stage\":\"other\"}]}", 0600},
      {"readable by others", document({event(1)}), 0644},
  };
  for (const auto& c : cases) {
    write_file(journal, c.content, c.mode);
    // The expected text holds event 99 alone: nothing is salvaged from the old content, and the
    // 0644 file comes back as 0600.
    append({event(99, DiagnosticCode::Conflict)});
    EXPECT_EQ(read_file(journal), document({event(99, DiagnosticCode::Conflict)})) << c.what;
    EXPECT_EQ(zel::testing::mode_of(journal), 0600u) << c.what;
  }
}

TEST_F(DiagnosticsJournalTest, RecordsThroughTheContextAndNeverFails) {
  auto context = make_context(store);
  install_diagnostics_record(*context, DiagnosticStage::Started, std::nullopt);
  install_diagnostics_record(*context, DiagnosticStage::Finished, DiagnosticCode::Verification);
  auto text = read_file(journal);
  // The closing brace in the pattern proves that stage is the event's last key.
  EXPECT_NE(text.find("\"stage\":\"started\"}"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"stage\":\"started\",\"code\""), std::string::npos) << "no code key without a code";
  EXPECT_NE(text.find("\"stage\":\"finished\",\"code\":\"Verification\"}"), std::string::npos) << text;

  // A missing folder: nothing is written and nothing is thrown.
  install_diagnostics_append(files, clock, (root / "missing").native(), std::vector<DiagnosticEvent>{event(1)});
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(DiagnosticsTime, IsZeroBeforeTheEpoch) {
  FakeClock clock;
  // Five milliseconds before the epoch would wrap to a huge number if cast to unsigned; the
  // expected result is 0.
  clock.set_system(Clock::SystemTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(diagnostics_unix_ms(clock), 0u);
  clock.set_system(Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(diagnostics_unix_ms(clock), 1'700'000'000'123u);
}

}  // namespace
}  // namespace zel::update

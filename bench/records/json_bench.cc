// Reading and writing a 64 KiB record with the strict reader and writer, and the same bytes as a
// parsed value, against the JSON library's own DOM parse and dump of them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "records/enumerations.h"
#include "records/json_record.h"
#include "records/json_value.h"

namespace zel::records::bench {

// Times seven ways of turning one cached JSON sample into values and back. The sample is built
// once by filling a Journal of Events and writing it out; each benchmark fetches it before its
// timed loop, so building it is never measured. The json_layout overloads tie the structs' members
// to JSON names for the typed read and write. The write benchmarks first parse the sample into a
// Journal, a JsonValue or a library DOM, then time only the writing. Throughput is always counted
// in the sample's bytes, which makes the rates comparable.
struct FileIdentity {
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
};
// The empty std::type_identity argument carries just the type, so argument-dependent lookup finds
// the overload without needing an object.
constexpr auto json_layout(std::type_identity<FileIdentity>) {
  return record_layout<FileIdentity>("struct FileIdentity",
                                     field("volumeSerialNumber", &FileIdentity::volume_serial_number),
                                     field("fileIndex", &FileIdentity::file_index));
}

struct Event {
  std::uint64_t unix_ms = 0;
  DiagnosticStage stage = DiagnosticStage::Started;
  std::optional<DiagnosticCode> code;
  std::string sha256;
  FileIdentity file_identity;
  bool verified = false;
};
// The JSON names are spelled out here, so renaming a member leaves the text unchanged. Only code
// is a std::optional, hence optional_field.
constexpr auto json_layout(std::type_identity<Event>) {
  return record_layout<Event>("struct Event", field("unixMs", &Event::unix_ms), field("stage", &Event::stage),
                              optional_field("code", &Event::code), field("sha256", &Event::sha256),
                              field("fileIdentity", &Event::file_identity), field("verified", &Event::verified));
}

struct Journal {
  std::uint32_t schema_version = 0;
  std::vector<Event> events;
  std::vector<std::string> notes;
};
constexpr auto json_layout(std::type_identity<Journal>) {
  return record_layout<Journal>("struct Journal", field("schemaVersion", &Journal::schema_version),
                                field("events", &Journal::events), field("notes", &Journal::notes));
}

// A journal whose compact text is just over 64 KiB.
const std::string& sample_text() {
  // A function-local static: the first caller builds the text, later ones share the same string.
  static const std::string text = [] {
    Journal journal{1};
    std::string text;
    // The text starts empty and grows by one event per pass, so the loop stops at the first size
    // of 65536 bytes or more.
    for (std::uint64_t i = 0; text.size() < 64 * 1024; ++i) {
      Event event;
      event.unix_ms = 1'700'000'000'000 + i * 997;
      // The modulo keeps the cast within the word table, which relies on the enumerators running
      // from 0 without gaps.
      event.stage = static_cast<DiagnosticStage>(i % kDiagnosticStageWords.size());
      // Two events in three carry no code, so both states of the optional are exercised.
      if (i % 3 == 0) event.code = static_cast<DiagnosticCode>(i % kDiagnosticCodeWords.size());
      // One hex digit repeated 64 times; i = 17 gives 64 times "1".
      event.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
      event.file_identity = {static_cast<std::uint32_t>(i * 7919), i * 104729};
      event.verified = i % 2 == 0;
      journal.events.push_back(event);
      // Cyrillic letters, quotes and a tab make the string paths handle multi-byte characters and
      // escapes.
      if (i % 8 == 0) journal.notes.push_back("Обновление " + std::to_string(i) + ": \"note\"\twith escapes");
      // The whole journal is rewritten each pass, because its exact length decides whether to go
      // on.
      text = write_json_text(journal).value();
    }
    return text;
  }();
  return text;
}

void BM_StrictReadRecord(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto journal = read_json_text<Journal>(text);
    // Keeps the compiler from dropping the unused result. The result is also destroyed inside the
    // loop, so freeing it is timed too.
    benchmark::DoNotOptimize(journal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadRecord);

void BM_StrictParseDocument(benchmark::State& state) {
  const std::string& text = sample_text();
  // Stops at the parsed document; no Journal is filled.
  for (auto _ : state) {
    auto document = JsonDocument::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParseDocument);

void BM_ValueParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto value = parse_json_value(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueParse);

void BM_LibraryDomParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryDomParse);

void BM_StrictWriteRecord(benchmark::State& state) {
  const std::string& text = sample_text();
  const Journal journal = read_json_text<Journal>(text).value();
  for (auto _ : state) {
    auto written = write_json_text(journal);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictWriteRecord);

void BM_ValueWrite(benchmark::State& state) {
  const std::string& text = sample_text();
  const JsonValue value = parse_json_value(text).value();
  for (auto _ : state) {
    // take_text is called on an rvalue and uses the writer up, so each pass needs a new one and
    // its set-up is timed.
    JsonWriter writer;
    writer.value(value);
    auto written = std::move(writer).take_text();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueWrite);

void BM_LibraryDomDump(benchmark::State& state) {
  const std::string& text = sample_text();
  const nlohmann::json dom = nlohmann::json::parse(text);
  for (auto _ : state) {
    auto written = dom.dump();
    benchmark::DoNotOptimize(written);
  }
  // Counts the sample's length, not that of the dumped text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryDomDump);

}  // namespace zel::records::bench

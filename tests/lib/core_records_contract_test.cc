// The sample records of tests/contract/records.json are what the interface's record checks must take whole (its
// own test feeds them to each check, and its fake core answers with them): here each is shown to be exactly what
// the core writes for the value it describes, so a key or a word changed on one side only fails a test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "auth/auth_service.h"
#include "catalog/catalog_service.h"
#include "catalog/managed_product_view.h"
#include "process/lifecycle.h"
#include "product_library/product_library.h"
#include "records/json_record.h"
#include "records/launch_diagnostics.h"
#include "records/workspace_records.h"
#include "recovery/recovery_error.h"
#include "self_update/self_update_service.h"
#include "update_runtime/update_status.h"

namespace zel {
namespace {

// The samples keep their keys in the file's order, which is the order the core writes.
using json = nlohmann::ordered_json;

// The file is read and parsed once, on the first call, and every test shares that const result.
// Looking up a group by name in a const json adds nothing, so each group a test names must exist
// in the file. A file that cannot be opened leaves the text empty, and parsing then throws.
const json& samples() {
  static const json all = [] {
    std::ifstream file(ZEL_CONTRACT_DIR "/records.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
  }();
  return all;
}

// Comparisons are made on parsed values, so spacing does not count. Key order does: objects of
// this json type are equal only when their keys come in the same order.
json parsed(const std::string& text) { return json::parse(text); }

// Turns a sample's word into the core's enum through the same table the core keeps. An unknown
// word fails the test but does not stop it: the enum's zero value stands in so that the caller can
// go on.
template <class E, std::size_t N>
E word(const EnumTable<E, N>& table, const json& value) {
  const auto found = table.parse(value.get<std::string>());
  EXPECT_TRUE(found) << value;
  return found.value_or(E{});
}

// Read with the core's own strict reader of the record, then written with its writer.
template <class T>
void expect_read_and_written_unchanged(const json& sample) {
  // The sample is turned back into text first, because the strict reader takes text and not a
  // parsed value.
  auto value = records::read_json_text<T>(sample.dump());
  // An ASSERT here leaves only this helper, before the empty result is used; the caller's loop
  // goes on to its next sample.
  ASSERT_TRUE(value) << sample << ": " << value.error().message;
  auto written = records::write_json_text(*value);
  ASSERT_TRUE(written);
  EXPECT_EQ(parsed(*written), sample);
}

// The records without a reader of the core's own are built from the sample's fields and written.
process::LifecycleSnapshot snapshot_of(const json& sample) {
  process::LifecycleSnapshot snapshot;
  snapshot.revision = sample.at("revision").get<std::uint64_t>();
  snapshot.dota_status = word(process::kDotaStatusWords, sample.at("dotaStatus"));
  snapshot.overlay_status = word(records::kOverlayStatusWords, sample.at("overlayStatus"));
  snapshot.autostart_enabled = sample.at("autostartEnabled").get<bool>();
  snapshot.autostart_available = sample.at("autostartAvailable").get<bool>();
  snapshot.can_request_launch = sample.at("canRequestLaunch").get<bool>();
  // The failure is optional: a sample without the key leaves the field unset, and the comparison
  // then holds only if the writer leaves the key out too.
  if (sample.contains("lastLaunchFailure")) {
    auto failure = records::read_json_text<records::AppLaunchFailure>(sample["lastLaunchFailure"].dump());
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
    // snapshot. The next line therefore has to check the result again before using it.
    EXPECT_TRUE(failure) << sample << ": " << (failure ? "" : failure.error().message);
    if (failure) snapshot.last_launch_failure = *failure;
  }
  return snapshot;
}

TEST(CoreRecords, SignInStatusesAreEveryWordTheCoreWrites) {
  // Two sets are compared, so neither the order of the samples nor a repeated one matters.
  std::set<nlohmann::json> written, sampled;
  for (const auto& [status, text] : auth::kLauncherAuthStatusWords.entries)
    written.insert(parsed(auth::launcher_auth_status_serialize(status)));
  for (const json& sample : samples()["authStatus"]) {
    // Samples with a reason are variants of one status, so they are compared on their own. Put
    // into the set, they would have no counterpart among the plain statuses written above.
    if (sample.contains("reason")) {
      // An unavailable status with the cause a vault folder that refuses writes gives it.
      const auth::VaultRefusal because{word(auth::kWriteRefusalWords, sample.at("reason")),
                                       sample.at("folder").get<std::string>()};
      // The status is fixed here and not taken from the sample, so a reason under any other status
      // word fails the comparison.
      EXPECT_EQ(parsed(auth::launcher_auth_status_serialize(auth::LauncherAuthStatus::Unavailable, because)), sample);
    } else {
      sampled.insert(sample);
    }
  }
  // Equality works both ways: a status without a sample fails, and so does a sample that no status
  // writes.
  EXPECT_EQ(sampled, written);
}

TEST(CoreRecords, CatalogViews) {
  for (const json& sample : samples()["catalogResult"]) {
    catalog::CatalogResult result{word(catalog::kCatalogStatusWords, sample.at("status")), {}};
    // A result without a products key is built with an empty list.
    for (const json& product : sample.value("products", json::array())) {
      result.products.push_back({product.at("productKey"), product.at("displayName"),
                                 word(catalog::kCatalogAvailabilityWords, product.at("availability")),
                                 product.at("buildVersion").is_null()
                                     ? std::nullopt
                                     : std::optional<std::string>(product.at("buildVersion").get<std::string>()),
                                 product.at("canSelectInstall"), product.at("canLaunch")});
    }
    EXPECT_EQ(parsed(catalog::serialize_catalog_result(result)), sample);
  }
}

TEST(CoreRecords, OverlayStatusRecords) {
  for (const json& sample : samples()["lifecycleSnapshot"]) {
    const auto written = process::write_lifecycle_snapshot(snapshot_of(sample));
    ASSERT_TRUE(written);
    EXPECT_EQ(parsed(*written), sample);
  }
}

TEST(CoreRecords, OverlayUpdateStatusesCoverEveryStatus) {
  std::set<std::string> statuses;
  for (const json& sample : samples()["updateStatus"]) {
    expect_read_and_written_unchanged<update::UpdateStatus>(sample);
    statuses.insert(sample.at("status").get<std::string>());
  }
  // The round trip proves only the samples that are there; this loop fails for a status word that
  // has none.
  for (const auto& [kind, text] : update::kUpdateStatusWords.entries) EXPECT_TRUE(statuses.contains(std::string(text))) << text;
}

TEST(CoreRecords, LauncherUpdateSnapshots) {
  for (const json& sample : samples()["launcherUpdate"]) {
    self_update::LauncherUpdateSnapshot snapshot;
    snapshot.status = word(self_update::kLauncherUpdateStatusWords, sample.at("status"));
    snapshot.required = sample.at("required");
    snapshot.automatic = sample.at("automatic");
    if (sample.contains("version")) snapshot.version = sample["version"].get<std::string>();
    // The conversion to eight bits checks no range, but the comparison below does: a sample of 300
    // would become 44 and no longer match.
    if (sample.contains("progress")) snapshot.progress = sample["progress"].get<std::uint8_t>();
    EXPECT_EQ(parsed(self_update::write_launcher_update_snapshot(snapshot)), sample);
  }
}

TEST(CoreRecords, ManagedProductViews) {
  for (const json& sample : samples()["managedProduct"]) {
    auto detail = records::read_json_text<update::ManagedProductDetail>(sample.at("detail").dump());
    ASSERT_TRUE(detail) << sample << ": " << detail.error().message;
    const process::LifecycleSnapshot runtime = snapshot_of(sample.at("runtime"));
    // Each callback writes one nested record into the view's own writer, so the two parts and the
    // frame around them are checked as one text.
    const auto written = catalog::serialize_managed_product_view(
        [&](records::JsonWriter& writer) { records::write_value(writer, *detail); },
        [&](records::JsonWriter& writer) { process::write_lifecycle_snapshot(writer, runtime); }, nullptr);
    ASSERT_TRUE(written);
    EXPECT_EQ(parsed(*written), sample);
  }
}

// A refused recovery action as the interface receives it: a bare word, or the word with its reason
// (and, for entries the launcher never makes, those entries).
TEST(CoreRecords, RecoveryRefusals) {
  for (const json& sample : samples()["recoveryError"]) {
    recovery::RecoveryFailure failure;
    if (sample.is_string()) {
      failure = word(recovery::kRecoveryErrorWords, sample);
    } else {
      // Both words go through their tables, while entries and more may be absent and then count as
      // none and 0.
      failure = {word(recovery::kRecoveryErrorWords, sample.at("error")), word(recovery::kRefusalReasonWords, sample.at("reason"))};
      for (const json& entry : sample.value("entries", json::array())) failure.entries.push_back(entry.get<std::string>());
      failure.more = sample.value("more", std::size_t{0});
    }
    EXPECT_EQ(parsed(recovery::recovery_error_serialize(failure)), sample);
  }
}

TEST(CoreRecords, ProductLibraryAnswers) {
  for (const json& sample : samples()["productLibrary"]) {
    // Only a starting value, since the variable needs one: both branches below replace it before
    // it is written.
    catalog::ProductLibraryStatus status = catalog::LibraryRefusal::Stale;
    if (sample.at("status") == "ready") {
      auto library = records::read_json_text<records::ProductLibrary>(sample.at("library").dump());
      ASSERT_TRUE(library) << sample;
      status = *library;
    } else {
      status = word(catalog::kLibraryRefusalWords, sample.at("status"));
    }
    EXPECT_EQ(parsed(catalog::serialize_product_library_result(status)), sample);
  }
}

TEST(CoreRecords, AccountWorkspaceAnswers) {
  // Each group is tied to one record type, and a sample that fails in one group does not keep the
  // later groups from being checked.
  for (const json& sample : samples()["workspaceProfile"]) expect_read_and_written_unchanged<records::ProfileResponse>(sample);
  for (const json& sample : samples()["workspaceList"]) expect_read_and_written_unchanged<records::TicketListResponse>(sample);
  for (const json& sample : samples()["workspaceRead"]) expect_read_and_written_unchanged<records::TicketReadResponse>(sample);
  for (const json& sample : samples()["workspaceIssue"]) expect_read_and_written_unchanged<records::IssueReadResponse>(sample);
  for (const json& sample : samples()["workspaceChange"]) expect_read_and_written_unchanged<records::TicketChangeResponse>(sample);
}

}  // namespace
}  // namespace zel

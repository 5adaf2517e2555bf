// The install job's artifact download against releases served by the fake platform: what must
// hold before anything is sent, what the server may answer, and the checks of the bytes after.

#include "update/artifact_download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth/auth_service.h"
#include "support/fake_platform.h"
#include "support/sanitizer_runtime.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "records/base64.h"
#include "update/install_job.h"

namespace zel::update {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;
using testing::ServedRelease;
using testing::TestReleases;

class ArtifactDownloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<InstallJobRecord> record_for(const records::ReleaseManifest& manifest) {
    auto handle = install_job_handle_new(std::make_shared<auth::SessionGeneration>(1), 1);
    auto record = std::make_unique<InstallJobRecord>(
        handle, ManagedJobProgress{manifest.release_sequence, 1, ManagedJobState::Checking, 0,
                                   manifest.artifact.byte_length, std::nullopt});
    record->publish_state(ManagedJobState::Downloading, std::nullopt);
    return record;
  }

  FeedRelease release_of(const ServedRelease& served) {
    auto release = feed_release_from_document(served.feed, releases.source());
    if (!release) throw std::runtime_error("feed document does not read");
    return *release;
  }

  std::optional<DownloadedPayload> download(const FeedRelease& release, const records::ReleaseManifest& manifest,
                                            InstallJobRecord& record) {
    return official_release_download(transport, release, std::make_shared<records::ReleaseManifest>(manifest),
                                     manifest.version, record, SystemClock::instance());
  }

  ManagedJobState state_of(InstallJobRecord& record) { return record.progress()->read().value.state; }

  FakePlatform fake;
  TestReleases releases{fake};
  DownloadTransport transport{.client = artifact_https_client(fake.ca_file())};
};

TEST_F(ArtifactDownloadTest, ASignedReleaseArrivesWhole) {
  const ServedRelease served = releases.serve_generated(5 * 1024 * 1024 + 3);
  auto record = record_for(served.manifest);
  auto payload = download(release_of(served), served.manifest, *record);
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(payload->complete);
  EXPECT_EQ(std::string(payload->bytes.begin(), payload->bytes.end()),
            testing::generated_bytes(0, served.manifest.artifact.byte_length));
  EXPECT_EQ(state_of(*record), ManagedJobState::Verifying);
  EXPECT_FALSE(record->aborted());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, served.artifact_path);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
}

// The body's buffer is made ready once its length is known, not page by page as the bytes
// arrive: the receiving thread meets no page fault per page (nor per huge page) of the body.
TEST_F(ArtifactDownloadTest, TheBodyArrivesIntoABufferMadeReadyBeforehand) {
  // The runtime's shadow of each page the body's writes reach takes its own first fault.
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory faults per page";
  constexpr std::uint64_t kSize = 64u << 20;
  const ServedRelease served = releases.serve_generated(kSize);
  auto record = record_for(served.manifest);
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
  };
  long at_first = -1;
  long at_last = 0;
  ArtifactFetch fetch{.url = served.artifact_url,
                      .expected_length = kSize,
                      .overall_limit = 60s,
                      .on_kept =
                          [&](std::span<const std::uint8_t>) {
                            if (at_first < 0) at_first = faults();
                            at_last = faults();
                          }};
  auto body = artifact_fetch(transport, fetch);
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), kSize);
  // Far fewer than one per 2 MiB of the body: what the client's own buffers may meet.
  EXPECT_LT(at_last - at_first, static_cast<long>(kSize >> 21) / 4);
}

TEST_F(ArtifactDownloadTest, ALegacySignatureOverTheWholeBodyIsCheckedToo) {
  const std::string artifact = testing::generated_bytes(0, 300'000);
  ServedRelease served = releases.make(artifact);
  served.manifest.detached_signature = records::base64_encode(
      testing::as_bytes(releases.artifact_key.sign(artifact, testing::MinisignAlgorithm::legacy)));
  releases.sign(served.manifest);
  served.feed = releases.feed_document(served.manifest, served.artifact_url);
  fake.route("GET", served.artifact_path, Reply::text(200, artifact));
  auto record = record_for(served.manifest);
  auto payload = download(release_of(served), served.manifest, *record);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->bytes.size(), artifact.size());
}

TEST_F(ArtifactDownloadTest, AnAddressOtherThanTheArtifactsSendsNothing) {
  const ServedRelease served = releases.serve("overlay bytes");
  const std::string port = std::to_string(fake.port());
  for (const std::string& url : {served.artifact_url + "?v=2", "https://localhost:" + port + served.artifact_path,
                                "http://127.0.0.1:" + port + served.artifact_path,
                                served.artifact_url + "#part", fake.base_url() + "/corvane/other.exe"}) {
    SCOPED_TRACE(url);
    FeedRelease release = release_of(served);
    release.download_url = url;
    auto record = record_for(served.manifest);
    EXPECT_FALSE(download(release, served.manifest, *record).has_value());
    EXPECT_EQ(state_of(*record), ManagedJobState::Downloading);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ArtifactDownloadTest, AFeedThatNoLongerCarriesTheAdmittedManifestSendsNothing) {
  const ServedRelease served = releases.serve("overlay bytes");
  records::ReleaseManifest newer = served.manifest;
  newer.release_sequence = 8;
  releases.sign(newer);
  struct Case {
    const char* name;
    records::ReleaseManifest admitted;
    std::string expected_version;
  };
  for (const Case& c : {Case{"another sequence", newer, "1.2.3"}, Case{"another version", served.manifest, "1.2.4"}}) {
    SCOPED_TRACE(c.name);
    auto record = record_for(c.admitted);
    EXPECT_FALSE(official_release_download(transport, release_of(served),
                                           std::make_shared<records::ReleaseManifest>(c.admitted),
                                           c.expected_version, *record, SystemClock::instance())
                     .has_value());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ArtifactDownloadTest, AStatusOutside2xxFailsAndARedirectIsNotFollowed) {
  const ServedRelease served = releases.serve("overlay bytes");
  Reply moved = Reply::text(302, "");
  moved.headers.emplace_back("Location", fake.base_url() + "/corvane/mirror.exe");
  fake.route("GET", "/corvane/mirror.exe", Reply::text(200, "overlay bytes"));
  for (const Reply& reply : {Reply::text(404, "missing"), moved, Reply::text(204, "")}) {
    SCOPED_TRACE(reply.status);
    fake.route("GET", served.artifact_path, reply);
    auto record = record_for(served.manifest);
    EXPECT_FALSE(download(release_of(served), served.manifest, *record).has_value());
    EXPECT_EQ(state_of(*record), reply.status == 204 ? ManagedJobState::Verifying : ManagedJobState::Downloading);
  }
  for (const auto& request : fake.requests()) EXPECT_EQ(request.target, served.artifact_path);
}

TEST_F(ArtifactDownloadTest, BytesThatDoNotMatchAreRefusedAfterVerifyingIsShown) {
  const std::string good = "the real overlay";
  struct Case {
    const char* name;
    std::string served;
    std::function<void(records::ReleaseManifest&)> change;
  };
  const Case cases[] = {
      {"other bytes, same length", "the fake overlay", nullptr},
      {"good signature, wrong digest", good,
       [](records::ReleaseManifest& m) { m.artifact.sha256 = std::string(64, 'b'); }},
      {"signature of other bytes", good,
       [&](records::ReleaseManifest& m) {
         m.detached_signature = records::base64_encode(testing::as_bytes(
             releases.artifact_key.sign("other", testing::MinisignAlgorithm::prehashed)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRelease served = releases.make(good);
    if (c.change) {
      c.change(served.manifest);
      releases.sign(served.manifest);
      served.feed = releases.feed_document(served.manifest, served.artifact_url);
    }
    fake.route("GET", served.artifact_path, Reply::text(200, c.served));
    auto record = record_for(served.manifest);
    EXPECT_FALSE(download(release_of(served), served.manifest, *record).has_value());
    EXPECT_EQ(state_of(*record), ManagedJobState::Verifying);
  }
}

TEST_F(ArtifactDownloadTest, ALongerBodyAbortsTheJobOnTheChunkThatPassesTheExpectedLength) {
  const ServedRelease served = releases.make("x");
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    Reply longer = Reply::sized(300'000);
    longer.chunked = chunked;
    fake.route("GET", served.artifact_path, longer);
    auto record = record_for(served.manifest);
    EXPECT_FALSE(download(release_of(served), served.manifest, *record).has_value());
    // A declared length past the expected one is refused before any byte is read; without a
    // length the first chunk past the expected byte count aborts the job.
    EXPECT_EQ(record->aborted(), chunked);
    EXPECT_EQ(state_of(*record), ManagedJobState::Downloading);
  }
}

TEST_F(ArtifactDownloadTest, TheOverallLimitGrowsWithTheExpectedLength) {
  EXPECT_EQ(artifact_download_limit(transport, 0), 30s);
  EXPECT_EQ(artifact_download_limit(transport, 1), 34s);
  EXPECT_EQ(artifact_download_limit(transport, 1024 * 1024), 34s);
  EXPECT_EQ(artifact_download_limit(transport, kMaxArtifactBytes), 30s + 128 * 4s);
}

}  // namespace
}  // namespace zel::update

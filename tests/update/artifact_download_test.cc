// The install job's artifact download against releases served by the fake platform: what must
// hold before anything is sent, what the server may answer, and the checks of the bytes after.

#include "update/artifact_download.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth_service.h"
#include "support/fake_platform.h"
#include "support/eventually.h"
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

// The process's anonymous memory in bytes (RssAnon of /proc/self/status).
std::uint64_t anonymous_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  throw std::runtime_error("no RssAnon in /proc/self/status");
}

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

  Result<DownloadedPayload, DownloadFailure> download(const FeedRelease& release,
                                                      const records::ReleaseManifest& manifest,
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

// The body's memory is taken as its bytes arrive: a 128 MiB download of which 1 MiB came holds
// about that much, not the whole expected length made ready beforehand.
TEST_F(ArtifactDownloadTest, TheBodysMemoryGrowsWithWhatArrived) {
  constexpr std::uint64_t kSize = 128u << 20;
  constexpr std::uint64_t kArrived = 1u << 20;
  const ServedRelease served = releases.make_generated(kSize);
  Reply stalled = Reply::sized(kSize);
  stalled.stall_after = kArrived;
  fake.route("GET", served.artifact_path, stalled);
  auto record = record_for(served.manifest);
  const std::uint64_t before = anonymous_memory();
  std::optional<Result<DownloadedPayload, DownloadFailure>> payload;
  std::thread downloading([&] { payload = download(release_of(served), served.manifest, *record); });
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  ASSERT_TRUE(testing::eventually([&] { return record->snapshot()->received_bytes == kArrived; }));
  const std::uint64_t held = anonymous_memory() - std::min(before, anonymous_memory());
  fake.release_stalls();
  downloading.join();
  // Far below the expected length: what came, the pages around it, the client's buffers.
  EXPECT_LT(held, kSize / 4);
  ASSERT_TRUE(payload.has_value() && payload->has_value());
  EXPECT_EQ((*payload)->bytes.size(), kSize);
  EXPECT_EQ((*payload)->sha256, served.manifest.artifact.sha256);
}

// A system that gives the download fewer threads than it needs (three for a prehashed signature:
// the memory's and one per digest), the first, the second or only the last refused: the download
// fails with that cause before anything is sent, no thread it made is left, and nothing aborts. The limit on a user's tasks
// binds no root, so each case runs in a child as a user no other process runs as (an unprivileged
// run counts afresh in a user namespace of its own).
TEST_F(ArtifactDownloadTest, ADownloadWhoseThreadsCannotBeMadeSaysSoAndSendsNothing) {
  const ServedRelease served = releases.serve_generated(300'000);
  const FeedRelease release = release_of(served);
  for (const rlim_t threads_left : {0, 1, 2}) {
    SCOPED_TRACE(threads_left);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const uid_t user = 3'000'000 + static_cast<uid_t>(::getpid());
      const bool alone = ::geteuid() == 0
                             ? ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                                   ::setresuid(user, user, user) == 0
                             : ::unshare(CLONE_NEWUSER) == 0;
      const rlimit limit{1 + threads_left, 1 + threads_left};
      if (!alone || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(10);
      auto record = record_for(served.manifest);
      const auto payload = download(release, served.manifest, *record);
      if (payload.has_value()) ::_exit(11);
      if (payload.error() != DownloadFailure::NoThreads) ::_exit(12);
      const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
      ::_exit(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)) == 1 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(fake.requests().empty());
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
    EXPECT_EQ(download(release_of(served), served.manifest, *record), unexpected(DownloadFailure::NotTheArtifact));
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
    EXPECT_EQ(download(release_of(served), served.manifest, *record), unexpected(DownloadFailure::NotTheArtifact));
    EXPECT_EQ(state_of(*record), ManagedJobState::Verifying);
  }
}

TEST_F(ArtifactDownloadTest, ALongerBodyAbortsTheJobOnTheChunkThatPassesTheExpectedLength) {
  constexpr std::uint64_t kExpected = 1u << 20;
  const ServedRelease served = releases.make_generated(kExpected);
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked);
    Reply longer = Reply::sized(64u << 20);
    longer.chunked = chunked;
    fake.route("GET", served.artifact_path, longer);
    auto record = record_for(served.manifest);
    EXPECT_EQ(download(release_of(served), served.manifest, *record), unexpected(DownloadFailure::NotTheArtifact));
    // A declared length past the expected one is refused before any byte is read; without a
    // length the first chunk past the expected byte count aborts the job, and nothing after that
    // chunk (at most the client's 512 KiB buffer) is read.
    EXPECT_EQ(record->aborted(), chunked);
    EXPECT_EQ(state_of(*record), ManagedJobState::Downloading);
    const std::uint64_t received = record->snapshot()->received_bytes;
    if (chunked) {
      EXPECT_GT(received, kExpected);
      EXPECT_LE(received, kExpected + (512u << 10));
    } else {
      EXPECT_EQ(received, 0u);
    }
  }
}

// A transfer that does not end says nothing of the artifact: it is cut, never a bad artifact,
// however far it got.
TEST_F(ArtifactDownloadTest, ATransferCutShortIsNotABadArtifact) {
  const ServedRelease served = releases.make_generated(1u << 20);
  const auto reply = [](auto change) {
    Reply reply = Reply::sized(1u << 20);
    change(reply);
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"the link lost in the body", reply([](Reply& r) { r.reset_after = 4096; })},
      {"closed before an answer", reply([](Reply& r) { r.drop = true; })},
      {"the body ends before its length", reply([](Reply& r) {
         r.generated_size = 4096;
         r.declared_length = 1u << 20;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", served.artifact_path, c.reply);
    auto record = record_for(served.manifest);
    EXPECT_EQ(download(release_of(served), served.manifest, *record), unexpected(DownloadFailure::Cut));
    EXPECT_FALSE(record->aborted());
  }

  // Stopped while the body arrives (a sign-out, a cancel, the launcher's end).
  Reply stalled = Reply::sized(1u << 20);
  stalled.stall_after = 4096;
  fake.route("GET", served.artifact_path, stalled);
  auto record = record_for(served.manifest);
  std::stop_source stop;
  std::optional<Result<DownloadedPayload, DownloadFailure>> stopped;
  std::thread downloading([&] {
    stopped = official_release_download(transport, release_of(served),
                                        std::make_shared<records::ReleaseManifest>(served.manifest),
                                        served.manifest.version, *record, SystemClock::instance(), {}, stop.get_token());
  });
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  stop.request_stop();
  downloading.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, unexpected(DownloadFailure::Cut));
}

TEST_F(ArtifactDownloadTest, TheOverallLimitGrowsWithTheExpectedLength) {
  EXPECT_EQ(artifact_download_limit(transport, 0), 30s);
  EXPECT_EQ(artifact_download_limit(transport, 1), 34s);
  EXPECT_EQ(artifact_download_limit(transport, 1024 * 1024), 34s);
  EXPECT_EQ(artifact_download_limit(transport, kMaxArtifactBytes), 30s + 128 * 4s);
}

// The body and the digests made on the second thread are those of the whole body, however the
// chunks fall against the hand-over and the ready memory ahead, with and without the prehash;
// a chunk past the capacity is refused and not kept.
TEST(ArrivingBodyTest, TheBodyAndItsDigestsAreWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t step;  // what arrives at a time
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"exactly one hand-over", 256u << 10, 16u << 10},
      {"one byte past a hand-over", (256u << 10) + 1, 16u << 10},
      {"uneven steps past the ready memory", (11u << 20) + 12345, 16411},
      {"one large step", 5u << 20, 5u << 20},
  };
  for (const Case& c : cases) {
    for (BodyHashing hashing : {BodyHashing::None, BodyHashing::Sha256, BodyHashing::Sha256AndPrehash}) {
      SCOPED_TRACE(std::string(c.name) + ", hashing " + std::to_string(static_cast<int>(hashing)));
      const std::string text = testing::generated_bytes(0, c.size);
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      auto made = ArrivingBody::create(c.size, hashing);
      ASSERT_TRUE(made.has_value());
      ArrivingBody& body = **made;
      for (std::size_t at = 0; at < c.size; at += c.step) {
        ASSERT_TRUE(body.append(bytes.subspan(at, std::min(c.step, c.size - at))));
      }
      EXPECT_FALSE(body.append(testing::as_bytes("x"))) << "past the capacity";
      const auto taken = body.take();
      ASSERT_TRUE(taken.has_value());
      EXPECT_TRUE(std::ranges::equal(taken->bytes, bytes));
      if (hashing != BodyHashing::None) {
        EXPECT_EQ(taken->digests.sha256, storage::sha256_digest(bytes));
      }
      if (hashing == BodyHashing::Sha256AndPrehash) {
        storage::Blake2b512 whole;
        whole.update(bytes);
        EXPECT_EQ(taken->digests.prehash, whole.finish());
      } else {
        EXPECT_FALSE(taken->digests.prehash.has_value());
      }
    }
  }
}

// Memory is taken as the bytes arrive, a few MiB ahead of them, not for the whole capacity up
// front; once all of it arrived, all of it is there.
TEST(ArrivingBodyTest, MemoryIsTakenAsTheBytesArrive) {
  constexpr std::size_t kCapacity = 32u << 20;
  const auto resident = [](const std::vector<std::uint8_t>& bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + kCapacity + page - 1) & ~(page - 1);
    std::vector<unsigned char> pages((end - begin) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()), 0);
    return static_cast<std::size_t>(std::ranges::count_if(pages, [](unsigned char p) { return (p & 1) != 0; })) *
           page;
  };
  struct Case {
    const char* name;
    std::size_t arrived;
    std::size_t at_most;  // resident in the buffer after take()
  };
  const Case cases[] = {
      {"nothing arrived", 0, 16u << 20},
      {"one MiB arrived", 1u << 20, 16u << 20},
      {"all of it arrived", kCapacity, kCapacity + (4u << 10)},
  };
  const std::string text = testing::generated_bytes(0, kCapacity);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = ArrivingBody::create(kCapacity, BodyHashing::Sha256);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE((*body)->append(testing::as_bytes(std::string_view(text).substr(0, c.arrived))));
    const auto taken = (*body)->take();
    ASSERT_TRUE(taken.has_value());
    const std::size_t in_memory = resident(taken->bytes);
    EXPECT_LE(in_memory, c.at_most);
    EXPECT_GE(in_memory, c.arrived);
  }
}

// Abandoned with bytes still to hash (a failed download), the body's threads have ended by the time
// the body is gone, so it never reads the freed buffer.
TEST(ArrivingBodyTest, AnAbandonedBodysThreadsEndWithIt) {
  const auto threads = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
  };
  const auto before = threads();
  const std::string text = testing::generated_bytes(0, 8u << 20);
  {
    auto body = ArrivingBody::create(64u << 20, BodyHashing::Sha256AndPrehash);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE((*body)->append(testing::as_bytes(text)));
    EXPECT_GT(threads(), before);
  }
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace zel::update

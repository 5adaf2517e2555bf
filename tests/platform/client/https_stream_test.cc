// Bodies handed on chunk by chunk: what the sink sees, the cap with and without a declared
// length, statuses whose body is never read, and the ways a transfer is abandoned (a trickle,
// a reset, an interruption).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/client/https_client.h"
#include "support/eventually.h"
#include "support/fake_platform.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;

struct Sink {
  std::string bytes;
  std::vector<std::optional<std::uint64_t>> declared;
  std::size_t chunks = 0;

  StreamedBody body(std::uint64_t cap) {
    return StreamedBody{.cap = cap,
                        .slow_guard = std::nullopt,
                        .on_chunk =
                            [this](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length) {
                              bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                              declared.push_back(length);
                              ++chunks;
                              return true;
                            },
                        .interrupted = {}};
  }
};

class HttpsStreamTest : public ::testing::Test {
 protected:
  Result<std::uint16_t, HttpsFailure> get(const StreamedBody& body, std::string path = "/artifact") {
    HttpsRequest request;
    request.url = fake.base_url() + path;
    request.accept = "application/octet-stream";
    return client->stream(request, body);
  }

  FakePlatform fake;
  std::unique_ptr<HttpsClient> client =
      HttpsClient::create({.connect_timeout = 5s, .request_timeout = 60s, .ca_file = fake.ca_file()});
};

TEST_F(HttpsStreamTest, EveryChunkReachesTheSinkInOrderWithTheDeclaredLength) {
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 17;
  fake.route("GET", "/artifact", Reply::sized(size));
  Sink sink;
  auto status = get(sink.body(size));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(sink.bytes, testing::generated_bytes(0, size));
  EXPECT_GT(sink.chunks, 1u);
  for (const auto& length : sink.declared) EXPECT_EQ(length, size);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
}

TEST_F(HttpsStreamTest, ABodyPastTheCapFailsWhetherOrNotItsLengthWasDeclared) {
  constexpr std::uint64_t cap = 200'000;
  struct Case {
    const char* name;
    Reply reply;
    bool body_seen;  // a declared length is refused before any byte is read
  };
  Reply chunked = Reply::sized(cap + 1);
  chunked.chunked = true;
  const Case cases[] = {
      {"declared", Reply::sized(cap + 1), false},
      {"chunked", chunked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/artifact", c.reply);
    Sink sink;
    auto status = get(sink.body(cap));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), HttpsFailure::TooLarge);
    EXPECT_EQ(!sink.bytes.empty(), c.body_seen);
    // The read stops at the chunk that passes the cap.
    EXPECT_LE(sink.bytes.size(), cap + 64 * 1024);
  }
}

TEST_F(HttpsStreamTest, AStatusOutside2xxEndsBeforeItsBodyAndARedirectIsNotFollowed) {
  Reply moved = Reply::text(302, "moved");
  moved.headers.emplace_back("Location", fake.base_url() + "/elsewhere");
  fake.route("GET", "/elsewhere", Reply::sized(10));
  for (auto [status_in, reply] : {std::pair{404, Reply::text(404, "missing")}, std::pair{302, moved},
                                  std::pair{500, Reply::text(500, "broken")}}) {
    SCOPED_TRACE(status_in);
    fake.route("GET", "/artifact", reply);
    Sink sink;
    auto status = get(sink.body(1000));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, status_in);
    EXPECT_EQ(sink.chunks, 0u);
  }
  for (const auto& request : fake.requests()) EXPECT_EQ(request.target, "/artifact");
}

TEST_F(HttpsStreamTest, ATrickleBelowTheGuardIsAbandoned) {
  Reply drip = Reply::sized(1'000'000);
  drip.drip = Reply::Drip{.bytes = 16, .every = 20ms};  // at most 800 bytes a second
  fake.route("GET", "/artifact", drip);
  Sink sink;
  StreamedBody body = sink.body(1'000'000);
  body.slow_guard = SlowTransferGuard{.min_bytes = 4096, .window = 500ms};
  auto status = get(body);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), HttpsFailure::ReadFailed);
  EXPECT_LT(sink.bytes.size(), 1'000'000u);
}

TEST_F(HttpsStreamTest, ATransferAboveTheGuardIsKept) {
  Reply drip = Reply::sized(64 * 1024);
  drip.drip = Reply::Drip{.bytes = 8 * 1024, .every = 5ms};
  fake.route("GET", "/artifact", drip);
  Sink sink;
  StreamedBody body = sink.body(64 * 1024);
  // A guard far below what even a slow machine delivers here.
  body.slow_guard = SlowTransferGuard{.min_bytes = 1, .window = 10s};
  auto status = get(body);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(sink.bytes, testing::generated_bytes(0, 64 * 1024));
}

TEST_F(HttpsStreamTest, AResetInTheMiddleOfTheBodyFailsTheRead) {
  Reply reset = Reply::sized(500'000);
  reset.reset_after = 100'000;
  fake.route("GET", "/artifact", reset);
  Sink sink;
  auto status = get(sink.body(500'000));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), HttpsFailure::ReadFailed);
  EXPECT_LE(sink.bytes.size(), 100'000u);
}

TEST_F(HttpsStreamTest, AnInterruptionAbandonsAStalledBody) {
  Reply stall = Reply::sized(100'000);
  stall.stall_after = 1000;
  fake.route("GET", "/artifact", stall);
  Sink sink;
  StreamedBody body = sink.body(100'000);
  // Raised once the body has stopped arriving: only the idle checks can notice it.
  body.interrupted = [&] { return sink.bytes.size() >= 1000; };
  auto status = get(body);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), HttpsFailure::ReadFailed);
  EXPECT_EQ(sink.bytes.size(), 1000u);
}

}  // namespace
}  // namespace zel::platform

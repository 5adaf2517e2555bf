// The platform client against the loopback fake platform: what goes on the wire, the limits
// on both bodies, and how each way a request can fail is reported.

#include "platform/client/platform_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_platform.h"
#include "support/test_files.h"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::Reply;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<const PlatformClient> client_for(std::string base, const std::filesystem::path& ca_file,
                                                 std::chrono::milliseconds request_timeout = 5s,
                                                 std::chrono::milliseconds connect_timeout = 2s) {
  PlatformClientConfig config;
  config.base_address = std::move(base);
  config.ca_file = ca_file;
  config.connect_timeout = connect_timeout;
  config.request_timeout = request_timeout;
  auto client = PlatformClient::create(config);
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

std::shared_ptr<const PlatformClient> client_for(const FakePlatform& fake,
                                                 std::chrono::milliseconds request_timeout = 5s) {
  return client_for(fake.base_url(), fake.ca_file(), request_timeout);
}

// A body of exactly `size` bytes: {"k":"xx…"}.
Result<PlatformRequest, PlatformError> with_body_of(PlatformRequest request, std::size_t size) {
  records::JsonWriter writer = platform_body_writer();
  writer.begin_object();
  writer.key("k");
  writer.string(std::string(size - 8, 'x'));
  writer.end_object();
  return platform_body(std::move(request), std::move(writer));
}

Result<PlatformResponse, PlatformError> get(const PlatformClient& client, std::string_view segment,
                                            SendFailures failures = SendFailures::Classified,
                                            std::stop_token stop = {}) {
  auto request = client.start(HttpMethod::Get, Client::Api, {segment});
  if (!request) return unexpected(request.error());
  return client.send(std::move(*request), failures, std::move(stop));
}

TEST(PlatformClientCreate, RefusesAZeroCapBeforeLookingAtTheAddress) {
  for (const std::string base : {"not a url", "https://h.example/"}) {
    PlatformClientConfig config;
    config.base_address = base;
    config.max_response_bytes = 0;
    const auto client = PlatformClient::create(config);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, PlatformErrorKind::InvalidRequest);
  }
  PlatformClientConfig config;
  config.base_address = "http://h.example/";
  EXPECT_EQ(PlatformClient::create(config).error().kind, PlatformErrorKind::InsecureOrigin);
  config.base_address = "https://h.example/v1";
  EXPECT_EQ(PlatformClient::create(config).error().kind, PlatformErrorKind::InvalidOrigin);
}

TEST(PlatformClientWire, SendsOnlyTheHeadersItMeansTo) {
  FakePlatform fake;
  fake.route("POST", "/v1/auth/logout", Reply{.status = 204});
  fake.route("GET", "/v1/launcher/library", Reply::json(200, "{}"));
  const auto client = client_for(fake);

  auto post = client->start(HttpMethod::Post, Client::Api, {"v1", "auth", "logout"});
  records::JsonWriter writer = platform_body_writer();
  writer.begin_object();
  writer.key("clientKind");
  writer.string("launcher");
  writer.end_object();
  post = platform_body(std::move(*post), std::move(writer));
  const std::string token = "T";
  post = platform_bearer(std::move(*post), testing::as_bytes(token));
  ASSERT_TRUE(post.has_value());
  const auto posted = client->send(std::move(*post), SendFailures::AllTransport);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 204);
  EXPECT_EQ(posted->body.length(), 0u);
  EXPECT_EQ(posted->body.capacity(), kMaxResponseBytes);

  auto plain = client->start(HttpMethod::Get, Client::ApiNoRetry, {"v1", "launcher", "library"});
  plain = platform_bearer(std::move(*plain), std::nullopt);
  ASSERT_TRUE(client->send(std::move(*plain), SendFailures::Classified).has_value());

  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, R"({"clientKind":"launcher"})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].body, "");
  for (const auto& request : log) {
    for (const char* absent : {"Accept", "User-Agent", "Expect", "Cookie", "Cache-Control"})
      EXPECT_EQ(request.header(absent), std::nullopt) << absent;
  }
  EXPECT_EQ(log[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
}

// HTTP/2's library copies each request body into frame buffers of its own and frees them
// unwiped, so a sign-in's password would stay behind in freed memory: the client asks for
// HTTP/1.1 alone, whose buffers are the client's own, and wiped.
TEST(PlatformClientWire, OffersHttp11Alone) {
  FakePlatform fake;
  fake.route("GET", "/plain", Reply::json(200, "{}"));
  const auto client = client_for(fake);
  ASSERT_TRUE(get(*client, "plain").has_value());
  EXPECT_EQ(fake.offered_protocols(), std::vector<std::string>{"http/1.1"});
}

TEST(PlatformClientWire, BearerTokensWithControlCharactersAreRefused) {
  struct Case {
    std::string token;
    std::optional<std::string> header;  // none: InvalidRequest
  };
  const std::vector<Case> cases = {
      {"abc.def", "Bearer abc.def"},
      {"a\tb", "Bearer a\tb"},
      {"\xC3\xA9", "Bearer \xC3\xA9"},
      {"\xFF\xFE", "Bearer "},  // not UTF-8: sent as the empty token
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = platform_bearer(PlatformRequest{}, testing::as_bytes(c.token));
    if (c.header) {
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ(request->http.authorization->view(), *c.header);
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().kind, PlatformErrorKind::InvalidRequest);
    }
  }
}

TEST(PlatformClientLimits, RequestBodyFitsUpToItsBufferAndIsRefusedPastIt) {
  FakePlatform fake;
  fake.route("POST", "/v1/x", Reply{.status = 204});
  const auto client = client_for(fake);

  auto fits = with_body_of(*client->start(HttpMethod::Post, Client::Api, {"v1", "x"}), kRequestBodyCapacity);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->http.json_body->capacity(), kRequestBodyCapacity);
  ASSERT_TRUE(client->send(std::move(*fits), SendFailures::Classified).has_value());

  const auto over = with_body_of(*client->start(HttpMethod::Post, Client::Api, {"v1", "x"}), kRequestBodyCapacity + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, PlatformErrorKind::InvalidRequest);

  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body.size(), kRequestBodyCapacity);
}

TEST(PlatformClientLimits, ResponsesAreCappedWithOrWithoutADeclaredLength) {
  FakePlatform fake;
  Reply declared_over = Reply::sized(kMaxResponseBytes + 1);
  declared_over.stall_after = 0;  // headers only: a client that waited for the body would hang here
  fake.route("GET", "/declared-over", declared_over);
  Reply undeclared_cap = Reply::sized(kMaxResponseBytes);
  undeclared_cap.chunked = true;
  fake.route("GET", "/undeclared-cap", undeclared_cap);
  Reply undeclared_over = Reply::sized(kMaxResponseBytes + 1);
  undeclared_over.chunked = true;
  fake.route("GET", "/undeclared-over", undeclared_over);
  Reply error_over = Reply::sized(kMaxResponseBytes + 1);
  error_over.status = 500;
  fake.route("GET", "/error-over", error_over);
  const auto client = client_for(fake, 20s);

  const auto started = SteadyClock::now();
  const auto refused = get(*client, "declared-over");
  EXPECT_LT(SteadyClock::now() - started, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PlatformErrorKind::ResponseTooLarge);
  EXPECT_EQ(refused.error().limit, kMaxResponseBytes);
  EXPECT_EQ(platform_error_text(refused.error()), "platform response exceeds 1048576 bytes");
  fake.release_stalls();

  const auto whole = get(*client, "undeclared-cap");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.length(), kMaxResponseBytes);
  EXPECT_EQ(whole->body.text(), testing::generated_bytes(0, kMaxResponseBytes));

  for (const std::string_view over : {"undeclared-over", "error-over"}) {
    const auto response = get(*client, over);
    ASSERT_FALSE(response.has_value()) << over;
    EXPECT_EQ(response.error().kind, PlatformErrorKind::ResponseTooLarge) << over;
  }
}

TEST(PlatformClientResponses, JsonIsTheMediaTypeAlone) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"APPLICATION/JSON ; charset=utf-8", true},
      {"\tapplication/json\t;x", true},
      {"APPLICATION/JSON ; charset=utf-8\x80", false},
      {"application/json\x01", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(platform_is_json(value), json) << value.value_or("(none)");
}

TEST(PlatformClientResponses, AnEnvelopeIsKeptOnlyWhenItReadsWhole) {
  const std::string kEnvelope = R"({"code":"c","messageKey":"k","requestId":"r")";
  struct Case {
    std::string body;
    bool is_json;
    bool envelope;
  };
  const std::vector<Case> cases = {
      {kEnvelope + "}", true, true},
      {kEnvelope + R"(,"details":null})", true, true},
      {kEnvelope + R"(,"details":[1,"a"]})", true, true},
      {kEnvelope + R"(,"extra":1})", true, false},
      {R"({"code":1,"messageKey":"k","requestId":"r"})", true, false},
      {R"(["c",null,"k","r"])", true, false},
      {kEnvelope + "}", false, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    const PlatformError error = platform_error_from_response(409, c.is_json, testing::as_bytes(c.body));
    EXPECT_EQ(error.kind, PlatformErrorKind::UnexpectedStatus);
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.envelope.has_value(), c.envelope) << c.body;
    if (c.envelope) {
      EXPECT_EQ(error.envelope->code, "c");
      EXPECT_EQ(error.envelope->details.has_value(), c.body.find("[1") != std::string::npos);
    }
  }
  EXPECT_EQ(platform_error_text(platform_error_from_response(503, false, {})),
            "platform returned unexpected HTTP status 503");
}

TEST(PlatformClientResponses, RedirectsAreHandedBackNotFollowed) {
  FakePlatform fake;
  fake.route("GET", "/moved", Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  const auto response = get(*client_for(fake), "moved");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Where a request failed decides its kind: before a connection stood it is Connection (for
// callers that tell the two apart), after that Transport.
TEST(PlatformClientFailures, ConnectionOnlyBeforeTheConnectionStood) {
  testing::RefusedPort refused;
  FakePlatform silent(FakePlatform::Mode::silent_tcp);
  FakePlatform untrusted;
  FakePlatform down;
  down.set_unreachable(true);
  FakePlatform stalling;
  stalling.route("GET", "/slow", Reply{.status = 200, .delay = 30s});
  stalling.route("GET", "/drop", Reply{.drop = true});
  Reply broken = Reply::sized(1000);
  broken.stall_after = 10;
  stalling.route("GET", "/broken", broken);

  struct Case {
    const char* name;
    std::shared_ptr<const PlatformClient> client;
    std::string segment;
    PlatformErrorKind classified;
  };
  // Each case ends through what it names (an event, or the one short limit it sets); every other
  // limit is long, so a case that waited one out takes far longer than the bound below, which leaves
  // a loaded machine many times the short limit.
  constexpr auto kLong = 30s;
  const std::vector<Case> cases = {
      {"refused", client_for("http://127.0.0.1:" + std::to_string(refused.port()), {}, kLong), "x",
       PlatformErrorKind::Connection},
      {"handshake never ends", client_for("https://127.0.0.1:" + std::to_string(silent.port()), {}, kLong, 500ms), "x",
       PlatformErrorKind::Connection},
      {"certificate not trusted", client_for(untrusted.base_url(), {}, kLong), "x", PlatformErrorKind::Connection},
      {"reset before the handshake", client_for(down, kLong), "x", PlatformErrorKind::Connection},
      {"no answer", client_for(stalling, 500ms), "slow", PlatformErrorKind::Transport},
      {"closed without answer", client_for(stalling, kLong), "drop", PlatformErrorKind::Transport},
      {"body broke off", client_for(stalling, 500ms), "broken", PlatformErrorKind::Transport},
  };
  for (const auto& c : cases) {
    for (const SendFailures failures : {SendFailures::Classified, SendFailures::AllTransport}) {
      const auto started = SteadyClock::now();
      const auto response = get(*c.client, c.segment, failures);
      EXPECT_LT(SteadyClock::now() - started, 15s) << c.name;
      ASSERT_FALSE(response.has_value()) << c.name;
      EXPECT_EQ(response.error().kind,
                failures == SendFailures::Classified ? c.classified : PlatformErrorKind::Transport)
          << c.name;
    }
  }
  EXPECT_GE(silent.connection_count(), 2u);
  stalling.release_stalls();
}

TEST(PlatformClientFailures, AStopRequestAbandonsTheRequest) {
  FakePlatform fake;
  std::promise<void> arrived;
  fake.route("GET", "/slow", [&](const testing::RecordedRequest&) {
    arrived.set_value();
    return Reply{.status = 200, .delay = 30s};
  });
  const auto client = client_for(fake, 30s);
  std::stop_source stop;
  std::jthread stopper([&] {
    arrived.get_future().wait();
    stop.request_stop();
  });
  const auto started = SteadyClock::now();
  const auto response = get(*client, "slow", SendFailures::Classified, stop.get_token());
  EXPECT_LT(SteadyClock::now() - started, 5s);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, PlatformErrorKind::Transport);
}

}  // namespace
}  // namespace zel::platform

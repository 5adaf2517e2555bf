// The fake platform seen from a real HTTPS client (libcurl), as the launcher's client will
// see it: trust, routing, the request log, and every fault mode on the wire.

#include "support/fake_platform.h"

#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace zel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderList headers;
  Clock::duration elapsed{};
  long new_connections = 0;  // made for this transfer: 0 when it went over a kept connection

  std::optional<std::string> header(std::string_view name) const {
    return RecordedRequest{.headers = headers}.header(name);
  }
};

// The client's limit where a case is not about a timeout: only a guard against a hung test. A
// loaded or instrumented machine may take seconds for a handshake with the system's whole store.
constexpr long kHangGuardMs = 60000;

struct FetchOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::filesystem::path ca_file;  // neither this nor ca_pem: the system's default store
  std::string ca_pem;
  long timeout_ms = kHangGuardMs;
  std::vector<std::string> resolve;  // "host:port:address"
};

// One libcurl handle, so that consecutive fetches may reuse a connection.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
    Fetched out;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    if (options.body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body->size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, options.body->data());
    }
    // Never fall back to waiting for "100 Continue": a server that forgets it must fail.
    curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
    if (!options.ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_blob ca_blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_NOCOPY};
    if (!options.ca_pem.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_slist* headers = nullptr;
    for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_slist* resolve = nullptr;
    for (const std::string& r : options.resolve) resolve = curl_slist_append(resolve, r.c_str());
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* body) {
      static_cast<std::string*>(body)->append(data, n);
      return n;
    });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* list) {
      const std::string_view line(data, n);
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.back() == '\n' || value.back() == '\r')) {
          value = value.front() == ' ' ? value.substr(1) : value.substr(0, value.size() - 1);
        }
        static_cast<HeaderList*>(list)->emplace_back(line.substr(0, colon), value);
      }
      return n;
    });
    const auto start = Clock::now();
    out.code = curl_easy_perform(curl_);
    out.elapsed = Clock::now() - start;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &out.new_connections);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return out;
  }

 private:
  CURL* curl_;
};

Fetched fetch(const std::string& url, const FetchOptions& options = {}) { return Client().fetch(url, options); }

FetchOptions trusting(const FakePlatform& fake, long timeout_ms = kHangGuardMs) {
  FetchOptions options;
  options.ca_file = fake.ca_file();
  options.timeout_ms = timeout_ms;
  return options;
}

// --- trust ------------------------------------------------------------------------------------

enum class Trust { ca_file, ca_pem_blob, system_store };

struct TrustCase {
  const char* name;
  const char* host;  // the name in the URL, resolved to 127.0.0.1
  Trust trust;
  CURLcode expected;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class FakePlatformTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(FakePlatformTrust, OnlyItsOwnAuthorityAndNamesAreTrusted) {
  ASSERT_TRUE(curl_ready);
  const TrustCase& c = GetParam();
  FakePlatform fake;
  fake.route("GET", "/ping", Reply::text(200, "pong"));
  const std::string port = std::to_string(fake.port());
  FetchOptions options;
  if (c.trust == Trust::ca_file) options.ca_file = fake.ca_file();
  if (c.trust == Trust::ca_pem_blob) options.ca_pem = fake.ca_pem();
  options.resolve = {std::string(c.host) + ":" + port + ":127.0.0.1"};
  const Fetched got = fetch("https://" + std::string(c.host) + ":" + port + "/ping", options);
  EXPECT_EQ(got.code, c.expected) << curl_easy_strerror(got.code);
  if (c.expected == CURLE_OK) {
    EXPECT_EQ(got.body, "pong");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, FakePlatformTrust,
    ::testing::Values(TrustCase{"ip_with_ca_file", "127.0.0.1", Trust::ca_file, CURLE_OK},
                      TrustCase{"localhost_with_ca_file", "localhost", Trust::ca_file, CURLE_OK},
                      TrustCase{"ip_with_ca_pem", "127.0.0.1", Trust::ca_pem_blob, CURLE_OK},
                      TrustCase{"system_store_refuses", "127.0.0.1", Trust::system_store,
                                CURLE_PEER_FAILED_VERIFICATION},
                      TrustCase{"other_name_refused", "platform.example", Trust::ca_file,
                                CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& info) { return std::string(info.param.name); });

// --- routes and the request log ---------------------------------------------------------------

TEST(FakePlatform, LogsMethodTargetHeadersAndExactBodyBytes) {
  FakePlatform fake;
  // A body over 1 MiB makes libcurl ask for "100 Continue" first.
  std::string upload = std::string("a\0b\r\n", 5) + generated_bytes(0, 1500000);
  fake.route("POST", "/api/items?page=2", [](const RecordedRequest& request) {
    return Reply::json(201, "{\"got\":" + std::to_string(request.body.size()) + "}");
  });
  FetchOptions options = trusting(fake);
  options.method = "POST";
  options.body = upload;
  options.headers = {"Authorization: Bearer t0ken", "X-Trace: one"};
  const Fetched got = fetch(fake.base_url() + "/api/items?page=2", options);
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "{\"got\":" + std::to_string(upload.size()) + "}");
  EXPECT_EQ(got.header("content-type"), "application/json");

  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/items?page=2");
  EXPECT_EQ(log[0].body, upload);
  EXPECT_EQ(log[0].header("authorization"), "Bearer t0ken");
  EXPECT_EQ(log[0].header("X-TRACE"), "one");
  EXPECT_EQ(log[0].header("Expect"), "100-continue");
  EXPECT_EQ(log[0].header("X-Absent"), std::nullopt);
}

TEST(FakePlatform, KeepsTheConnectionForConsecutiveRequests) {
  FakePlatform fake;
  fake.route("GET", "/a", Reply::text(200, "first"));
  fake.route("GET", "/b", Reply::text(200, "second"));
  Client client;
  EXPECT_EQ(client.fetch(fake.base_url() + "/a", trusting(fake)).body, "first");
  EXPECT_EQ(client.fetch(fake.base_url() + "/b", trusting(fake)).body, "second");
  EXPECT_EQ(fake.connection_count(), 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FakePlatform, LaterRouteReplacesEarlierOne) {
  FakePlatform fake;
  fake.route("GET", "/v", Reply::text(200, "old"));
  fake.route("GET", "/v", Reply::text(200, "new"));
  EXPECT_EQ(fetch(fake.base_url() + "/v", trusting(fake)).body, "new");
}

TEST(FakePlatform, PlainHttpModeServesTheSameRoutes) {
  FakePlatform fake(FakePlatform::Mode::plain_http);
  fake.route("GET", "/blob", Reply::sized(100000));
  ASSERT_TRUE(fake.base_url().starts_with("http://127.0.0.1:"));
  const Fetched got = fetch(fake.base_url() + "/blob");
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.body, generated_bytes(0, 100000));
}

// --- requests nobody expected -------------------------------------------------------------------

TEST(FakePlatform, UnexpectedRequestIsAnswered599AndFailsTheTest) {
  FakePlatform fake;
  fake.route("GET", "/known", Reply::text(200, "ok"));
  EXPECT_EQ(fetch(fake.base_url() + "/unknown", trusting(fake)).status, 599);
  EXPECT_NONFATAL_FAILURE(fake.expect_no_unexpected_requests(), "unexpected request GET /unknown");
  // Reported once: a second check finds nothing new.
  fake.expect_no_unexpected_requests();
}

TEST(FakePlatform, DestructorReportsUnexpectedRequestsLeft) {
  // The route is for GET only: the method is part of the match.
  EXPECT_NONFATAL_FAILURE(
      {
        FakePlatform fake;
        fake.route("GET", "/known", Reply::text(200, "ok"));
        FetchOptions options = trusting(fake);
        options.method = "POST";
        options.body = "{}";
        EXPECT_EQ(fetch(fake.base_url() + "/known", options).status, 599);
      },
      "unexpected request POST /known");
}

// --- fault modes -----------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  Reply reply;
  long timeout_ms;
  CURLcode code;
  long status;  // 0: no response arrived
  std::string body;
  std::optional<std::string> content_length;  // nullopt: the header must be absent
  bool chunked_encoding = false;
  std::chrono::milliseconds at_least{0};
  // The request goes over a connection made (and its handshake done) by one before it, so that
  // the client's limit is spent on the reply alone, however long a handshake takes here.
  bool connected_first = false;
};

Reply with(Reply reply, auto change) {
  change(reply);
  return reply;
}

std::vector<FaultCase> fault_cases() {
  const std::string ten = "0123456789";
  return {
      {"status", Reply::json(503, "{\"busy\":true}"), kHangGuardMs, CURLE_OK, 503, "{\"busy\":true}", "13"},
      {"delay_then_answer", with(Reply::text(200, "late"), [](Reply& r) { r.delay = 300ms; }), kHangGuardMs, CURLE_OK,
       200, "late", "4", false, 300ms},
      // The reply would come only when the server stops, long after the client's limit.
      {"delay_past_client_timeout", with(Reply::text(200, "late"), [](Reply& r) { r.delay = 1h; }), 200,
       CURLE_OPERATION_TIMEDOUT, 0, "", std::nullopt, false, 200ms, true},
      // The client's limit must outlast the first 1000 bytes, on a busy machine too.
      {"stall_mid_body", with(Reply::sized(100000), [](Reply& r) { r.stall_after = 1000; }), 3000,
       CURLE_OPERATION_TIMEDOUT, 200, generated_bytes(0, 1000), "100000", false, 0ms, true},
      {"drop", with(Reply::text(200, "never"), [](Reply& r) { r.drop = true; }), kHangGuardMs, CURLE_GOT_NOTHING, 0, "",
       std::nullopt},
      {"chunked", with(Reply::text(200, ten), [](Reply& r) { r.chunked = true; }), kHangGuardMs, CURLE_OK, 200, ten,
       std::nullopt, true},
      {"chunked_generated", with(Reply::sized(150000), [](Reply& r) { r.chunked = true; }), kHangGuardMs, CURLE_OK, 200,
       generated_bytes(0, 150000), std::nullopt, true},
      {"sized_body", Reply::sized(1 << 20), kHangGuardMs, CURLE_OK, 200, generated_bytes(0, 1 << 20), "1048576"},
      {"declared_longer_than_sent", with(Reply::text(200, ten), [](Reply& r) { r.declared_length = 100; }),
       kHangGuardMs, CURLE_PARTIAL_FILE, 200, ten, "100"},
      {"declared_shorter_than_sent", with(Reply::text(200, ten), [](Reply& r) { r.declared_length = 4; }), kHangGuardMs,
       CURLE_OK, 200, "0123", "4"},
  };
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FakePlatformFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FakePlatformFault, ClientSeesIt) {
  const FaultCase& c = GetParam();
  FakePlatform fake;
  fake.route("GET", "/fault", c.reply);
  Client client;
  if (c.connected_first) {
    fake.route("GET", "/first", Reply::text(200, "first"));
    ASSERT_EQ(client.fetch(fake.base_url() + "/first", trusting(fake)).body, "first");
  }
  const Fetched got = client.fetch(fake.base_url() + "/fault", trusting(fake, c.timeout_ms));
  if (c.connected_first) {
    EXPECT_EQ(got.new_connections, 0);
  }
  EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body.size(), c.body.size());
  EXPECT_TRUE(got.body == c.body);
  EXPECT_EQ(got.header("Content-Length"), c.content_length);
  EXPECT_EQ(got.header("Transfer-Encoding") == "chunked", c.chunked_encoding);
  EXPECT_GE(got.elapsed, c.at_least);
  // Even a dropped request was read and logged (a client that gave up first may have left before
  // the server read it).
  EXPECT_TRUE(fake.wait_for_requests("/fault", 1));
  EXPECT_EQ(fake.requests_to("/fault").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FakePlatformFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FakePlatform, ReleasedStallSendsTheRestOfTheBody) {
  FakePlatform fake;
  fake.route("GET", "/big", with(Reply::sized(300000), [](Reply& r) { r.stall_after = 70000; }));
  auto pending = std::async(std::launch::async, [&] { return fetch(fake.base_url() + "/big", trusting(fake, 5000)); });
  ASSERT_TRUE(fake.wait_until_stalled(1, 3s));
  fake.release_stalls();
  const Fetched got = pending.get();
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_TRUE(got.body == generated_bytes(0, 300000));
}

// The server must not wait for a client that waits for the server.
struct StopCase {
  const char* name;
  Reply reply;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class FakePlatformStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FakePlatformStop, DestructorReturnsPromptlyAndCutsTheClientOff) {
  auto fake = std::make_unique<FakePlatform>();
  fake->route("GET", "/hang", GetParam().reply);
  auto pending =
      std::async(std::launch::async, [&, url = fake->base_url() + "/hang", options = trusting(*fake, 60000)] {
        return fetch(url, options);
      });
  ASSERT_TRUE(fake->wait_for_requests(1));
  ASSERT_EQ(fake->requests().size(), 1u);

  // The reply would take a minute or never end, and so would the client's limit: the bounds leave a
  // loaded machine ample time and still tell a stop that waited for either apart.
  const auto start = Clock::now();
  fake.reset();
  EXPECT_LT(Clock::now() - start, 20s);
  const Fetched got = pending.get();
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_LT(got.elapsed, 20s);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FakePlatformStop,
    ::testing::Values(StopCase{"stalled_body", with(Reply::sized(100000), [](Reply& r) { r.stall_after = 10; })},
                      StopCase{"delayed_headers", with(Reply::text(200, "x"), [](Reply& r) { r.delay = 60s; })}),
    [](const auto& info) { return std::string(info.param.name); });

// --- endpoints that never answer -------------------------------------------------------------

TEST(FakePlatform, SilentTcpAcceptsButNeverCompletesTls) {
  FakePlatform silent(FakePlatform::Mode::silent_tcp);
  FetchOptions options;
  options.timeout_ms = 200;
  const Fetched got = fetch(silent.base_url() + "/", options);
  EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(got.code);
  EXPECT_EQ(silent.connection_count(), 1u);
}

TEST(FakePlatform, RefusedPortRefusesAtOnce) {
  RefusedPort refused;
  FetchOptions options;
  options.timeout_ms = 60000;  // far beyond the bound below: a refusal ends the attempt, not the limit
  const Fetched got = fetch("https://127.0.0.1:" + std::to_string(refused.port()) + "/", options);
  EXPECT_EQ(got.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(got.code);
  EXPECT_LT(got.elapsed, 20s);
}

TEST(FakePlatform, UnreachableResetsConnectionsUntilCleared) {
  FakePlatform fake;
  fake.route("GET", "/ping", Reply::text(200, "pong"));
  fake.set_unreachable(true);
  const Fetched down = fetch(fake.base_url() + "/ping", trusting(fake));
  // The reset can reach the client while its connect is still settling (a busy machine):
  // any of these says no connection ever stood.
  EXPECT_TRUE(down.code == CURLE_SSL_CONNECT_ERROR || down.code == CURLE_RECV_ERROR ||
              down.code == CURLE_SEND_ERROR || down.code == CURLE_COULDNT_CONNECT)
      << curl_easy_strerror(down.code);
  EXPECT_TRUE(fake.requests().empty());
  fake.set_unreachable(false);
  EXPECT_EQ(fetch(fake.base_url() + "/ping", trusting(fake)).body, "pong");
}

}  // namespace
}  // namespace zel::testing

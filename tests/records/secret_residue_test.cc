// Reading and writing texts that carry a password or a token must leave no copy of it in
// memory given back to the heap. A canary secret goes through each path while a probe
// scans every freed block for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/secure_buffer.h"
#include "records/command_requests.h"
#include "records/json_writer.h"
#include "records/session_records.h"
#include "support/freed_block_probe.h"

namespace zel::records {
namespace {

// Longer than any in-place short string, so that every copy lives on the heap.
constexpr std::string_view kCanary = "Canary-Secret-7d41c0e9b2";

// The canary with its first letter written as a \u escape, as a client may send it.
constexpr std::string_view kEscapedCanary = "\\u0043anary-Secret-7d41c0e9b2";

// Text assembled only in wiping storage, as request and answer bodies arrive.
SecureBuffer text_of(std::initializer_list<std::string_view> pieces) {
  SecureBuffer text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

// Reads a login request argument whose password is the canary.
void expect_login(const SecureBuffer& text) {
  auto document = JsonDocument::parse(text.view());
  ASSERT_TRUE(document.has_value());
  auto request = read_wire_request(document->root());
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->password.view(), kCanary);
}

constexpr std::string_view kExpiry = "2030-01-01T00:00:00Z";

struct Case {
  std::string name;
  std::function<void()> run;
  bool leaves_copy = false;  // the control case: an ordinary string does
};

TEST(SecretResidue, ReadingAndWritingSecretsLeavesNoCopyInFreedMemory) {
  const std::vector<Case> cases = {
      {"an ordinary string (the probe sees it)",
       [] {
         std::string copy(kCanary);
         // Keeps the compiler from leaving the allocation out.
         asm volatile("" : : "r"(copy.data()) : "memory");
       },
       true},
      {"login request",
       [] { expect_login(text_of({R"({"email":"user@example.com","password":")", kCanary, R"("})"})); }},
      {"login request with an escaped password",
       [] { expect_login(text_of({R"({"password":")", kEscapedCanary, R"(","email":"user@example.com"})"})); }},
      {"login request refused for its password's length",
       [] {
         SecureBuffer text = text_of({R"({"email":"user@example.com","password":")"});
         for (int i = 0; i < 50; ++i) text.append(kCanary);
         text.append(R"("})");
         auto document = JsonDocument::parse(text.view());
         ASSERT_TRUE(document.has_value());
         EXPECT_FALSE(read_wire_request(document->root()).has_value());
       }},
      {"login request cut off inside the password",
       [] {
         const SecureBuffer text = text_of({R"({"email":"user@example.com","password":")", kCanary});
         EXPECT_FALSE(JsonDocument::parse(text.view()).has_value());
       }},
      {"session answer",
       [] {
         const SecureBuffer text = text_of({R"({"accessExpiresAt":")", kExpiry, R"(","accessToken":")", kCanary,
                                            R"(","refreshExpiresAt":")", kExpiry, R"(","refreshToken":"r-)", kCanary,
                                            R"("})"});
         auto session = deserialize_launcher_session(text.view());
         ASSERT_TRUE(session.has_value()) << session.error().message;
         EXPECT_EQ(session->access_token.view(), kCanary);
       }},
      {"session answer followed by a page after a NUL",
       [] {
         SecureBuffer text = text_of({R"({"accessExpiresAt":")", kExpiry, R"(","accessToken":")", kCanary,
                                      R"(","refreshExpiresAt":")", kExpiry, R"(","refreshToken":")", kCanary, R"("})"});
         text.push_back(0);
         text.append("<html>");
         EXPECT_FALSE(deserialize_launcher_session(text.view()).has_value());
       }},
      {"refresh answer refused for an unknown key after the tokens",
       [] {
         const SecureBuffer text = text_of({R"({"accessExpiresAt":")", kExpiry, R"(","accessToken":")", kCanary,
                                            R"(","refreshExpiresAt":")", kExpiry, R"(","refreshToken":")", kCanary,
                                            R"(","extra":1})"});
         EXPECT_FALSE(deserialize_launcher_session(text.view()).has_value());
       }},
      {"login body written",
       [] {
         const SecureString password(kCanary);
         JsonWriter writer;
         writer.begin_object();
         writer.key("email");
         writer.string("user@example.com");
         writer.key("password");
         writer.string(password.view());
         writer.end_object();
         auto body = std::move(writer).take_secure();
         ASSERT_TRUE(body.has_value());
         EXPECT_NE(body->view().find(kCanary), std::string_view::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t hits = 0;
    {
      zel::testing::FreedBlockProbe probe(kCanary);
      c.run();
      hits = probe.hits();
    }
    if (c.leaves_copy) {
      EXPECT_GT(hits, 0u);
    } else {
      EXPECT_EQ(hits, 0u);
    }
  }
}

}  // namespace
}  // namespace zel::records

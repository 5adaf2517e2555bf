// A scripted web platform on loopback for client tests: the loopback server, whose problems
// (requests that matched no route, requests it could not read, handlers that threw) count as
// failures of the current test.
#pragma once

#include <string_view>

#include "support/loopback_server.h"

namespace zel::testing {

// A granted session holding the given tokens, whose access token lasts 10 minutes and whose
// refresh token lasts a day, counted on the wall clock.
Reply session_reply(std::string_view access_token, std::string_view refresh_token);

class FakePlatform : public LoopbackServer {
 public:
  explicit FakePlatform(Mode mode = Mode::https) : LoopbackServer(mode) {}
  // Stops the server, then reports as test failures every problem not reported yet.
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Reports the problems so far as failures of the current test (the destructor reports the rest).
  void expect_no_unexpected_requests();

  // Answers every sign-in and every renewal of a stored session with a session whose access
  // token lasts 10 minutes and whose refresh token lasts a day, counted on the wall clock: for
  // tests that run a launcher of their own.
  void route_sign_in();
};

}  // namespace zel::testing

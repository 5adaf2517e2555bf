// The demo's stand-in for the maker's platform API, for running the launcher on a machine with
// no account on the real platform: one demo account with its sessions, its product library,
// profile and support tickets, problem reports with the daily limit, the activity heartbeat,
// and fixed files (the release feed and artifact) served as they are.
//
// It answers one request at a time as the server hands it over (handle()); it keeps everything
// in memory, and its sessions also through keep_sessions(), so that a launcher's kept sign-in
// still holds after a restart, as on the real platform. Any thread; calls are serialised inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace zel::demo {

using testing::RecordedRequest;
using testing::Reply;

struct DemoAccount {
  std::string email;
  std::string password;
};

// What a launcher sent as its last heartbeat, for the demo's own log.
struct HeartbeatSeen {
  bool signed_in = false;
  bool product_running = false;
  std::string launcher_version;
};

// "YYYY-MM-DDThh:mm:ssZ", whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

class DemoPlatform {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit DemoPlatform(DemoAccount account, Clock now = [] { return std::chrono::system_clock::now(); });
  ~DemoPlatform();
  DemoPlatform(const DemoPlatform&) = delete;
  DemoPlatform& operator=(const DemoPlatform&) = delete;

  // The answer to one request; never throws for anything a client sends.
  Reply handle(const RecordedRequest& request);

  // Serves `body` on GET `path` from now on (the release feed, the artifact).
  void serve_file(std::string path, std::string content_type, std::string body);

  // Takes back the sessions of `saved` (a text `save` was given before; an unreadable one, or a
  // session past its refresh time, is left out) and from now on hands `save` the text of all
  // sessions after each change (sign-in, renewal, sign-out), while the request is answered.
  void keep_sessions(const std::string& saved, std::function<void(const std::string&)> save);

  // The latest heartbeats received (at most 100), oldest first.
  std::vector<HeartbeatSeen> heartbeats() const;

  // Reports accepted per account and rolling day.
  static constexpr int kDailyReportLimit = 10;
  static constexpr int kReportWindowSeconds = 86'400;
  // How long the tokens it hands out last.
  static constexpr std::chrono::minutes kAccessLifetime{15};
  static constexpr std::chrono::hours kRefreshLifetime{24 * 30};

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::demo

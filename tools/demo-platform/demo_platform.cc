/*
 * Answers the demo API's requests from state held in memory, with one mutex around it. A request
 * enters through handle(), which takes the lock and passes it to State::route(); that picks the
 * answer by method and path, checks the access token where one is needed, and calls one State
 * method per operation. Sign-in and renewal add the sessions that later requests are checked
 * against, and a ticket made by a report or a write shows up in the ticket list. Lists are cut
 * into pages by a shared pair of cursor helpers. Files and kept sessions are set from outside,
 * under the same lock.
 */
#include "demo_platform.h"

#include <openssl/rand.h>

#include <algorithm>
#include <deque>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace zel::demo {

namespace {

using json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// The page loops and next_cursor() must use this same size: a cursor names the entry right after
// the page just sent, so differing sizes would skip or repeat entries.
constexpr std::size_t kPageSize = 50;
constexpr std::size_t kKeptHeartbeats = 100;

// Gives two digits per byte, high half first: the byte 0x3f becomes "3f", and 32 bytes become 64
// digits. Throws when OpenSSL has no random bytes, so a token or id is never made from the zeroed
// buffer.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// A random UUID of version 4 in lower-case canonical text.
std::string new_uuid() {
  // Sixteen bytes give 32 digits; two of them are then overwritten with the marks of the UUID
  // format, the version at index 12 and the variant at index 16.
  std::string hex = random_hex(16);
  hex[12] = '4';
  // The variant digit must be 8, 9, a or b. The random digit's character code picks one: '7' is
  // code 55, 55 % 4 is 3, which gives 'b'.
  hex[16] = "89ab"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

// Rounds down to the whole second, also for times before 1970, and formats in UTC whatever the
// machine's time zone. The text takes 20 characters and its end mark, which fits the buffer.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

std::string time_text(TimePoint t) { return rfc3339_utc(t); }

Reply json_reply(int status, const json& body) { return Reply::json(status, body.dump()); }

// Builds the one shape that error answers share. Each gets a fresh request id, and "details" is
// left out altogether, not sent as null, when the caller gives none.
Reply error_reply(int status, std::string_view code, std::string_view message_key,
                  std::optional<json> details = std::nullopt) {
  json body{{"code", code}, {"messageKey", message_key}, {"requestId", new_uuid()}};
  if (details) body["details"] = *details;
  return json_reply(status, body);
}

Reply unauthorized() { return error_reply(401, "unauthorized", "errors.auth.unauthorized"); }
Reply bad_request() { return error_reply(400, "invalid_request", "errors.request.invalid"); }
Reply not_found() { return error_reply(404, "not_found", "errors.request.notFound"); }

Reply no_content() {
  Reply reply;
  reply.status = 204;
  return reply;
}

// Splits the path at its slashes after dropping the query:
// "/v2/launcher/support-tickets/abc/read?x=1" gives five segments, "v2" to "read". It starts at
// index 1 because it takes the first character to be the leading slash. A trailing slash adds an
// empty last segment, so such a path has one segment more and misses the size checks in route()
// and workspace().
std::vector<std::string> path_segments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    out.emplace_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The last argument of parse() turns exceptions off: malformed text comes back as a discarded
// value, which becomes nullopt here, as does valid JSON that is not an object.
std::optional<json> parse_object(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The contains() test must come first: reading a missing key through [] on a const object is not
// allowed by the JSON library.
bool has_string(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// Takes whole numbers from 1 up; 0, -1, 2.5 and "2" are refused. Versions start at 1, so 0 can
// never be one a caller has read.
bool has_version(const json& object, const char* key) {
  return object.contains(key) && object[key].is_number_unsigned() && object[key].get<std::uint64_t>() >= 1;
}

// An enumeration value as the launcher sends it: its name, or null.
std::optional<std::string> optional_name(const json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  if (object[key].is_string()) return object[key].get<std::string>();
  return std::string();  // present but not a name: matches nothing
}

// The page of `total` entries that `cursor` (the offset as "p<N>") starts; none for a cursor
// this platform did not hand out.
std::optional<std::size_t> page_start(const json& body, std::size_t total) {
  if (!body.contains("cursor") || body["cursor"].is_null()) return 0;
  if (!body["cursor"].is_string()) return std::nullopt;
  const std::string cursor = body["cursor"].get<std::string>();
  const bool digits = std::ranges::all_of(cursor.substr(1), [](char c) { return c >= '0' && c <= '9'; });
  if (cursor.size() < 2 || cursor.size() > 10 || cursor[0] != 'p' || !digits) return std::nullopt;
  // At most nine digits are left after the checks above, so the number cannot overflow.
  const std::size_t start = std::stoul(cursor.substr(1));
  // A start equal to the total is accepted and gives an empty page, not an error.
  if (start > total) return std::nullopt;
  return start;
}

// With 120 entries the pages start at 0, 50 and 100: the first answer carries "p50", the second
// "p100", and the third null, since 150 is not below 120. With exactly 50 entries the first page
// is already the last.
json next_cursor(std::size_t start, std::size_t total) {
  return start + kPageSize < total ? json("p" + std::to_string(start + kPageSize)) : json(nullptr);
}

// The sequence counts from 0 within a ticket, the opening message being 0; change_ticket() derives
// the next number from the last message, so a ticket must hold at least one.
struct Message {
  std::string id;
  std::uint64_t sequence;
  std::string author;
  std::string text;
  TimePoint created;
};

// The version starts at 1 and rises by one with each reply or close; a caller has to name the
// current one to change the ticket. The status is "open" or "closed", and a closed ticket takes no
// further change.
struct Ticket {
  std::string id;
  std::string subject;
  std::string category;
  std::string status = "open";
  std::uint64_t version = 1;
  TimePoint created;
  TimePoint updated;
  std::vector<Message> messages;
  std::optional<json> issue;

  json summary() const {
    return json{{"ticketId", id},     {"subject", subject},          {"category", category},
                {"legacy", false},    {"status", status},            {"version", version},
                {"createdAt", time_text(created)}, {"updatedAt", time_text(updated)}};
  }
  // The short answer to a write. It carries the new version, which the caller can send as
  // expectedVersion with its next change without reading the ticket again.
  json change() const { return json{{"schemaVersion", 2}, {"ticketId", id}, {"version", version}, {"status", status}}; }
};

// Both tokens live and die together: renewal and sign-out remove the whole entry, so an access
// token stops working at once even if its own time is not up.
struct Session {
  std::string access;
  std::string refresh;
  TimePoint access_expires;
  TimePoint refresh_expires;
};

}  // namespace

// The methods here take no lock themselves; they count on the public methods of DemoPlatform
// holding the mutex. Taking it again inside would block for good, as std::mutex is not recursive.
struct DemoPlatform::State {
  DemoAccount account;
  Clock now;
  std::mutex mutex;
  std::vector<Session> sessions;
  std::vector<Ticket> tickets;  // oldest first
  std::map<std::string, Reply> writes;            // ticket writes by their request id, replayed as answered
  std::map<std::string, std::string> reports;     // report request id -> ticket id
  std::deque<TimePoint> report_times;             // accepted reports of the last day
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> type, body
  std::vector<HeartbeatSeen> heartbeats;
  // Called while the mutex is held, so the function must not call back into the platform. While it
  // is empty, sessions live in memory only.
  std::function<void(const std::string&)> save_sessions;

  static std::int64_t seconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  // The sessions as the text keep_sessions() reads back.
  void sessions_changed() {
    if (!save_sessions) return;
    json all = json::array();
    for (const Session& session : sessions) {
      all.push_back(json{{"access", session.access},
                         {"refresh", session.refresh},
                         {"accessExpires", seconds(session.access_expires)},
                         {"refreshExpires", seconds(session.refresh_expires)}});
    }
    save_sessions(all.dump(2) + "\n");
  }

  // Text that is not a JSON array brings back nothing, and a malformed entry is skipped without
  // losing the others. Sessions are added without calling the save function, so entries dropped
  // here stay in the stored text until the next sign-in, renewal or sign-out.
  void take_back(const std::string& saved) {
    const json all = json::parse(saved, nullptr, false);
    if (!all.is_array()) return;
    const TimePoint t = now();
    for (const json& entry : all) {
      if (!entry.is_object() || !has_string(entry, "access") || !has_string(entry, "refresh") ||
          !entry.contains("accessExpires") || !entry["accessExpires"].is_number_integer() ||
          !entry.contains("refreshExpires") || !entry["refreshExpires"].is_number_integer())
        continue;
      const TimePoint refresh_expires{std::chrono::seconds(entry["refreshExpires"].get<std::int64_t>())};
      // Only the refresh time decides. A session whose access token has run out is still taken
      // back, because its refresh token can still be renewed. The limit matches refresh(): a
      // session ending exactly now is already over.
      if (refresh_expires <= t) continue;
      sessions.push_back({entry["access"].get<std::string>(), entry["refresh"].get<std::string>(),
                          TimePoint{std::chrono::seconds(entry["accessExpires"].get<std::int64_t>())}, refresh_expires});
    }
  }

  // The returned reference points into the vector and holds only until the next ticket is added,
  // which may move them all. Finish with it before calling this again.
  Ticket& new_ticket(std::string subject, std::string category, std::string message, TimePoint at) {
    Ticket ticket;
    ticket.id = new_uuid();
    ticket.subject = std::move(subject);
    ticket.category = std::move(category);
    ticket.created = ticket.updated = at;
    // The opening message shares the ticket's id; later messages get their own. This line must
    // come before the ticket is moved into the list, which would leave the id empty.
    ticket.messages.push_back({ticket.id, 0, "account", std::move(message), at});
    tickets.push_back(std::move(ticket));
    return tickets.back();
  }

  // Sets up one open ticket with a linked issue and one closed ticket, with times counted back
  // from the clock so that they look recent at each start. The versions agree with the history: 2
  // for a ticket with one answer, 3 for one answered and then closed.
  void seed() {
    const TimePoint t = now();
    Ticket& open = new_ticket("The overlay does not show up in the game", "technical",
                              "I started the game, but the overlay stays hidden.", t - std::chrono::hours(50));
    open.messages.push_back({new_uuid(), 1, "support",
                             "Thank you for the report. We are looking into it and have linked the known issue.",
                             t - std::chrono::hours(49)});
    open.version = 2;
    open.updated = t - std::chrono::hours(49);
    open.issue = json{{"issueId", new_uuid()},     {"title", "Overlay hidden in borderless window mode"},
                      {"product", "corvane-overlay"}, {"status", "investigating"},
                      {"fixedVersion", nullptr},   {"version", 1}};
    // From here on `open` must not be used, since adding this ticket may move the first one.
    Ticket& closed = new_ticket("Change of e-mail address", "account", "Please change my e-mail address.",
                                t - std::chrono::hours(24 * 9));
    closed.messages.push_back({new_uuid(), 1, "support", "Done: your address is changed.",
                               t - std::chrono::hours(24 * 8)});
    closed.status = "closed";
    closed.version = 3;
    closed.updated = t - std::chrono::hours(24 * 8);
  }

  // The live session whose access token the request carries.
  Session* bearer_session(const RecordedRequest& request) {
    // The scheme is matched exactly, including case and the single space; the token is what
    // follows those seven characters. The pointer returned holds only until the session list
    // changes.
    const auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return nullptr;
    const std::string token = header->substr(7);
    const TimePoint t = now();
    for (Session& session : sessions) {
      if (session.access == token && session.access_expires > t) return &session;
    }
    return nullptr;
  }

  // Hands out two independent tokens of 64 digits, the access token for 15 minutes and the refresh
  // token for 30 days. The session is stored and saved before the answer is built, so a launcher
  // does not get tokens that a restart would forget.
  Reply new_session() {
    const TimePoint t = now();
    Session session{random_hex(32), random_hex(32), t + kAccessLifetime, t + kRefreshLifetime};
    sessions.push_back(session);
    sessions_changed();
    return json_reply(200, json{{"accessToken", session.access},
                                {"accessExpiresAt", time_text(session.access_expires)},
                                {"refreshToken", session.refresh},
                                {"refreshExpiresAt", time_text(session.refresh_expires)}});
  }

  Reply login(const json& body) {
    if (!has_string(body, "clientKind") || !has_string(body, "email") || !has_string(body, "password"))
      return bad_request();
    const auto email = body["email"].get<std::string>();
    // The address is compared without regard to case, the password exactly. The cast matters:
    // tolower() is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    const bool same_email = std::ranges::equal(email, account.email, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    // A wrong address and a wrong password get the same answer.
    if (!same_email || body["password"].get<std::string>() != account.password)
      return error_reply(401, "invalid_credentials", "errors.auth.invalidCredentials");
    return new_session();
  }

  Reply refresh(const json& body) {
    if (!has_string(body, "refreshToken")) return bad_request();
    const auto token = body["refreshToken"].get<std::string>();
    const TimePoint t = now();
    // A refresh token is good once: the renewal replaces the whole session.
    const auto found = std::ranges::find_if(sessions, [&](const Session& s) { return s.refresh == token; });
    if (found == sessions.end() || found->refresh_expires <= t)
      return error_reply(401, "invalid_refresh_token", "errors.auth.sessionExpired");
    // The old session goes before the new one is added, as adding may move the list and make
    // `found` invalid. A second use of the same refresh token then finds nothing and gets 401.
    sessions.erase(found);
    // The renewal's new session saves both changes at once.
    return new_session();
  }

  Reply logout(const RecordedRequest& request) {
    Session* session = bearer_session(request);
    if (session == nullptr) return unauthorized();
    // A copy, because erase_if shifts the entries while it runs: `session` would then point at
    // another entry and the comparison would go wrong.
    const std::string access = session->access;
    std::erase_if(sessions, [&](const Session& s) { return s.access == access; });
    sessions_changed();
    return no_content();
  }

  Ticket* find_ticket(const std::string& id) {
    const auto found = std::ranges::find_if(tickets, [&](const Ticket& t) { return t.id == id; });
    return found == tickets.end() ? nullptr : &*found;
  }

  // Filters, sorts, then cuts out the page, so the cursor counts within the filtered list. The
  // offset is not tied to a snapshot: a ticket changed between two page requests moves to the
  // front and shifts the others.
  Reply list_tickets(const json& body) {
    const auto status = optional_name(body, "status");
    // The most recently changed first.
    std::vector<const Ticket*> listed;
    for (const Ticket& ticket : tickets) {
      if (!status || ticket.status == *status) listed.push_back(&ticket);
    }
    // Tickets with equal times keep their stored order, so repeated requests page through them
    // alike.
    std::ranges::stable_sort(listed, [](const Ticket* a, const Ticket* b) { return a->updated > b->updated; });
    const auto start = page_start(body, listed.size());
    if (!start) return bad_request();
    json page = json::array();
    for (std::size_t i = *start; i < listed.size() && i < *start + kPageSize; ++i) page.push_back(listed[i]->summary());
    return json_reply(200, json{{"schemaVersion", 2}, {"tickets", page}, {"nextCursor", next_cursor(*start, listed.size())}});
  }

  Reply read_ticket(const Ticket& ticket, const json& body) {
    const auto start = page_start(body, ticket.messages.size());
    if (!start) return bad_request();
    json page = json::array();
    for (std::size_t i = *start; i < ticket.messages.size() && i < *start + kPageSize; ++i) {
      const Message& m = ticket.messages[i];
      page.push_back(json{{"messageId", m.id}, {"sequence", m.sequence}, {"author", m.author},
                          {"message", m.text}, {"createdAt", time_text(m.created)}});
    }
    return json_reply(200, json{{"schemaVersion", 2}, {"ticket", ticket.summary()}, {"messages", page},
                                {"nextCursor", next_cursor(*start, ticket.messages.size())}});
  }

  // A ticket write answered once per request id: a repeated request gets the first answer.
  template <typename Write>
  Reply once(const json& body, Write write) {
    if (!has_string(body, "requestId")) return bad_request();
    const auto request_id = body["requestId"].get<std::string>();
    // Looked up before the write checks anything, so a repeated close gets its first 200 again and
    // not "ticket_closed". Ticket creations, replies and closes share one set of ids: an id used
    // for one of them also replays that answer for the others.
    if (auto done = writes.find(request_id); done != writes.end()) return done->second;
    Reply reply = write();
    // Failures are not kept. After a version conflict the caller may correct the version and send
    // the same request id again.
    if (reply.status == 200) writes.emplace(request_id, reply);
    return reply;
  }

  Reply create_ticket(const json& body) {
    return once(body, [&] {
      if (!has_string(body, "subject") || !has_string(body, "message") || !has_string(body, "category"))
        return bad_request();
      Ticket& ticket = new_ticket(body["subject"].get<std::string>(), body["category"].get<std::string>(),
                                  body["message"].get<std::string>(), now());
      return json_reply(200, ticket.change());
    });
  }

  // A reply or a close: the ticket must be open and at the version the caller last read.
  Reply change_ticket(Ticket& ticket, const json& body, bool close) {
    return once(body, [&] {
      if (!has_version(body, "expectedVersion") || (!close && !has_string(body, "message"))) return bad_request();
      // Tested before the version, so a caller with an old copy of a closed ticket learns that it
      // is closed, not that it should read it again and retry.
      if (ticket.status == "closed") return error_reply(409, "ticket_closed", "errors.support.ticketClosed");
      // With the seeded open ticket at version 2, a reply expecting 2 is added as message 2 and
      // makes the version 3; a second reply still expecting 2 is refused, so two callers cannot
      // write over each other unseen.
      if (body["expectedVersion"].get<std::uint64_t>() != ticket.version)
        return error_reply(409, "version_conflict", "errors.support.versionConflict");
      const TimePoint t = now();
      if (close) {
        ticket.status = "closed";
      } else {
        ticket.messages.push_back(
            {new_uuid(), ticket.messages.back().sequence + 1, "account", body["message"].get<std::string>(), t});
      }
      ++ticket.version;
      // This also moves the ticket to the top of list_tickets().
      ticket.updated = t;
      return json_reply(200, ticket.change());
    });
  }

  Reply workspace(const std::vector<std::string>& s, const json& body) {
    // s: "v2" "launcher" "support-tickets" [id] [operation ...]
    if (s.size() == 3) return create_ticket(body);
    if (s.size() == 4 && s[3] == "read") return list_tickets(body);
    // Index 3 exists here: route() passes at least three segments, and exactly three has been
    // answered above. A ticket whose id is "read" could not be reached by the list path, but ids
    // are UUIDs.
    Ticket* ticket = find_ticket(s[3]);
    if (ticket == nullptr) return not_found();
    if (s.size() == 5 && s[4] == "read") return read_ticket(*ticket, body);
    if (s.size() == 5 && s[4] == "reply") return change_ticket(*ticket, body, false);
    if (s.size() == 5 && s[4] == "close") return change_ticket(*ticket, body, true);
    return not_found();
  }

  Reply issue(const std::vector<std::string>& s) {
    Ticket* ticket = find_ticket(s[3]);
    if (ticket == nullptr) return not_found();
    return json_reply(200, json{{"schemaVersion", 1}, {"ticketId", ticket->id},
                                {"issue", ticket->issue ? *ticket->issue : json(nullptr)}});
  }

  // A known request id gets its ticket back before the limit is looked at, so a launcher that
  // repeats a report after a lost answer neither uses up a place nor gets a second ticket.
  Reply report(const json& body) {
    if (!has_string(body, "requestId") || !body.contains("report") || !body["report"].is_object())
      return bad_request();
    const auto request_id = body["requestId"].get<std::string>();
    if (auto sent = reports.find(request_id); sent != reports.end())
      return json_reply(200, json{{"ticketId", sent->second}});
    const TimePoint t = now();
    const auto window = std::chrono::seconds(kReportWindowSeconds);
    while (!report_times.empty() && report_times.front() + window <= t) report_times.pop_front();
    if (report_times.size() >= static_cast<std::size_t>(kDailyReportLimit)) {
      // The oldest report counted frees the next place. If it came 23 hours ago, the wait is 3600
      // seconds. Rounding up keeps the caller from coming back a fraction of a second early; the
      // clamp holds the value within the window even if the clock was set back.
      const auto wait = std::chrono::ceil<std::chrono::seconds>(report_times.front() + window - t).count();
      return error_reply(429, "rate_limited", "errors.support.reportDailyLimit",
                         json{{"limit", kDailyReportLimit},
                              {"windowSeconds", kReportWindowSeconds},
                              {"retryAfterSeconds", std::clamp<long long>(wait, 1, kReportWindowSeconds)}});
    }
    // Only accepted reports are counted, so tries refused by the limit do not push the next free
    // place further away.
    report_times.push_back(t);
    Ticket& ticket = new_ticket("Problem report", "technical",
                                "A problem report was sent from the launcher (" + request_id + ").", t);
    reports.emplace(request_id, ticket.id);
    return json_reply(200, json{{"ticketId", ticket.id}});
  }

  Reply heartbeat(const RecordedRequest& request, const json& body) {
    // The size test together with the six named fields means exactly these fields: an extra one is
    // refused as well as a missing one.
    const bool fields = body.size() == 6 && body.contains("schemaVersion") && body["schemaVersion"] == 1 &&
                        has_string(body, "visitorId") && body.value("source", "") == "launcher" &&
                        body.value("location", "") == "launcher" && body.contains("productRunning") &&
                        body["productRunning"].is_boolean() && has_string(body, "launcherVersion");
    if (!fields) return bad_request();
    // The header is optional here: without it the heartbeat counts as signed out, but a token that
    // is present and no longer valid gets 401 and is not recorded, which tells the launcher to
    // renew its session.
    const bool with_token = request.header("Authorization").has_value();
    if (with_token && bearer_session(request) == nullptr) return unauthorized();
    // The latest ones only: a launcher left running sends one every 30 s.
    if (heartbeats.size() == kKeptHeartbeats) heartbeats.erase(heartbeats.begin());
    heartbeats.push_back({with_token, body["productRunning"].get<bool>(), body["launcherVersion"].get<std::string>()});
    return no_content();
  }

  // The order of the tests decides who needs a token. Files, login, refresh and heartbeat are
  // reached without the common token check; the library, and every POST path under "launcher",
  // come after one.
  Reply route(const RecordedRequest& request) {
    const auto s = path_segments(request.target);
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET") {
      if (auto file = files.find(path); file != files.end()) {
        Reply reply;
        reply.headers = {{"Content-Type", file->second.first}};
        reply.body = file->second.second;
        return reply;
      }
      if (path == "/v1/launcher/library") {
        if (bearer_session(request) == nullptr) return unauthorized();
        return json_reply(200, json{{"schemaVersion", 1},
                                    {"products", json::array({json{{"productKey", "corvane-overlay"},
                                                                   {"displayName", "Corvane Overlay"}}})}});
      }
      return not_found();
    }
    if (request.method != "POST") return error_reply(405, "method_not_allowed", "errors.request.methodNotAllowed");
    const auto body = parse_object(request.body);
    // Sign-out needs only its header, so it is answered before the body is required to be an
    // object.
    if (path == "/v1/auth/logout") return logout(request);
    if (!body) return bad_request();
    if (path == "/v1/auth/login") return login(*body);
    if (path == "/v1/auth/refresh") return refresh(*body);
    if (path == "/v1/activity/heartbeat") return heartbeat(request, *body);
    const bool workspace_path = s.size() >= 3 && s[1] == "launcher";
    // This guards the indexes used below: s[0] to s[2] are read only once three segments are known
    // to exist.
    if (!workspace_path) return not_found();
    // Comes before the path is matched, so an unknown path under "launcher" gives 401 without a
    // valid token and 404 with one.
    if (bearer_session(request) == nullptr) return unauthorized();
    if (path == "/v1/launcher/profile/read") return json_reply(200, json{{"schemaVersion", 1}, {"email", account.email}});
    if (path == "/v1/launcher/support-reports") return report(*body);
    if (s[0] == "v2" && s[2] == "support-tickets") return workspace(s, *body);
    if (s[0] == "v1" && s[2] == "support-tickets" && s.size() == 6 && s[4] == "issue" && s[5] == "read")
      return issue(s);
    return not_found();
  }
};

// The clock must be set before seed(), which reads it for the ticket times.
DemoPlatform::DemoPlatform(DemoAccount account, Clock now) : state_(std::make_unique<State>()) {
  state_->account = std::move(account);
  state_->now = std::move(now);
  state_->seed();
}

// Defined here, where State is complete: the unique_ptr in the header knows it only by name and
// could not delete it there.
DemoPlatform::~DemoPlatform() = default;

// The lock covers the whole request, so a check and the change that follows it, such as the
// version test and the reply, cannot be split by another thread. An exception from an operation
// becomes a 500 answer, but changes made before it stay.
Reply DemoPlatform::handle(const RecordedRequest& request) {
  std::lock_guard lock(state_->mutex);
  try {
    return state_->route(request);
  } catch (const std::exception&) {
    return error_reply(500, "internal_error", "errors.internal");
  }
}

// Replaces a file already served at the path. The path must be given without a query, as route()
// cuts the query off before it looks the file up.
void DemoPlatform::serve_file(std::string path, std::string content_type, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->files[std::move(path)] = {std::move(content_type), std::move(body)};
}

void DemoPlatform::keep_sessions(const std::string& saved, std::function<void(const std::string&)> save) {
  std::lock_guard lock(state_->mutex);
  state_->take_back(saved);
  state_->save_sessions = std::move(save);
}

// Returns a copy made under the lock, so the caller can read it while further heartbeats arrive.
std::vector<HeartbeatSeen> DemoPlatform::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

}  // namespace zel::demo

// The host end to end: the binary reads requests from a file and its answers are read
// back, as a browser test would drive it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "auth/session_vault.h"
#include "core/clock.h"
#include "host_process.h"
#include "release_host_config.h"
#include "os/file_system.h"
#include "storage/named_lock.h"
#include "support/fake_platform.h"
#include "support/same_user_reader.h"
#include "support/pids_limit.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update/update_test.h"
#include "update_runtime/feed_check.h"

namespace {

struct HostRun {
  int status = -1;
  std::map<std::uint64_t, nlohmann::json> answers;  // by request id
  std::vector<nlohmann::json> pushes;
  std::string errors;
};

class CoreHostTest : public ::testing::Test {
 protected:
  HostRun run(const std::string& config, const std::vector<std::string>& requests) {
    const auto dir = home_.root();
    std::ofstream(dir / "config.json") << config;
    std::ofstream input(dir / "input");
    for (const auto& request : requests) input << request << "\n";
    input.close();
    const std::string command = std::string(ZEL_CORE_HOST) + " --config '" + (dir / "config.json").string() + "' < '" +
                                (dir / "input").string() + "' > '" + (dir / "output").string() + "' 2> '" +
                                (dir / "errors").string() + "'";
    HostRun result;
    result.status = std::system(command.c_str());
    std::ifstream output(dir / "output");
    for (std::string line; std::getline(output, line);) {
      auto json = nlohmann::json::parse(line);
      if (json.contains("channel")) {
        result.pushes.push_back(json);
      } else {
        result.answers[json["id"].get<std::uint64_t>()] = json;
      }
    }
    result.errors = zel::testing::read_file(dir / "errors");
    return result;
  }

  zel::testing::TempHome home_;
};

// The feed address stays on this machine, where nothing answers: no test reaches the real feed.
constexpr std::string_view kConfig =
    R"({"platformBase":"https://127.0.0.1:9","caFile":null,"feedUrl":"https://127.0.0.1:9/feed.json"})";

TEST_F(CoreHostTest, AnswersEveryRequestAndEndsCleanly) {
  const auto host = run(std::string(kConfig), {
      R"({"id":1,"cmd":"Updater_status","args":{},"label":"launcher"})",
      R"({"id":2,"cmd":"lifecycle_set_autostart","args":{},"label":"launcher"})",
      R"({"id":3,"cmd":"lifecycle_set_autostart","args":{"enabled":"yes"},"label":"launcher"})",
      R"({"id":4,"cmd":"launcher_window_minimize","args":{},"label":"launcher"})",
      R"({"id":5,"cmd":"launcher_logout","args":{},"label":"settings"})",
      R"({"id":6,"cmd":"lifecycle_stop_overlay","args":{},"label":"settings"})",
      R"({"id":7,"cmd":"lifecycle_subscribe","args":{"onStatus":"__CHANNEL__:42"},"label":"launcher"})",
      R"({"id":8,"cmd":"lifecycle_set_dota_autostart","args":{"enabled":true},"label":"launcher"})",
  });
  EXPECT_EQ(host.status, 0);
  ASSERT_EQ(host.answers.size(), 8u);
  using nlohmann::json;
  EXPECT_EQ(host.answers.at(1), json::parse(R"({"id":1,"ok":false,"error":"Command Updater_status not found"})"));
  EXPECT_EQ(host.answers.at(2)["error"],
            "invalid args `enabled` for command `lifecycle_set_autostart`: "
            "command lifecycle_set_autostart missing required key enabled");
  const std::string wrong_type = host.answers.at(3)["error"];
  EXPECT_TRUE(wrong_type.starts_with("invalid args `enabled` for command `lifecycle_set_autostart`: "));
  EXPECT_EQ(wrong_type.find("yes"), std::string::npos);
  const std::string no_window = host.answers.at(4)["error"];
  EXPECT_NE(no_window.find("`window`"), std::string::npos);
  EXPECT_NE(no_window.find("launcher_window_minimize"), std::string::npos);
  EXPECT_EQ(host.answers.at(5), json::parse(R"({"id":5,"ok":true,"value":{"status":"denied"}})"));
  EXPECT_EQ(host.answers.at(6), json::parse(R"({"id":6,"ok":false,"error":null})"));
  EXPECT_EQ(host.answers.at(7), json::parse(R"({"id":7,"ok":true,"value":null})"));
  EXPECT_EQ(host.answers.at(8)["value"], true);

  // The subscription got the current snapshot at once. (Later pushes may follow: the host's
  // Dota 2 monitor reports what it finds on this machine, where other tests run a game process.
  // The snapshot's revision may already have moved before the subscription: the launcher's own
  // update service tells the lifecycle its state as it starts, beside the first requests.)
  ASSERT_GE(host.pushes.size(), 1u);
  EXPECT_EQ(host.pushes[0]["channel"], 42);
  EXPECT_EQ(host.pushes[0]["index"], 0);
  EXPECT_TRUE(host.pushes[0]["message"]["revision"].is_number_unsigned());
  EXPECT_EQ(host.pushes[0]["message"]["overlayStatus"], "stopped");
}

// A machine out of processes: the host cannot make a single worker thread. It says so and ends
// with its error status, never by an abort. The limit binds only a user that is not root.
TEST_F(CoreHostTest, AHostThatCannotMakeItsThreadsSaysSoAndEnds) {
  const auto config = home_.root() / "config.json";
  std::ofstream(config) << kConfig;
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_TRUE(zel::testing::give_tree_to(home_.root(), zel::testing::kOtherUid));
  }
  const std::string errors = (home_.root() / "errors").string();
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    const uid_t user = zel::testing::kOtherUid;
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                    ::setresuid(user, user, user) != 0))
      ::_exit(120);
    const rlimit none{0, 0};
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (input < 0 || output < 0 || ::dup2(input, 0) != 0 || ::dup2(output, 2) != 2 ||
        ::setrlimit(RLIMIT_NPROC, &none) != 0)
      ::_exit(121);
    const std::string config_text = config.string();
    ::execl(ZEL_CORE_HOST, ZEL_CORE_HOST, "--config", config_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(122);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  const std::string said = zel::testing::read_file(errors);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << said;
  EXPECT_EQ(WEXITSTATUS(status), 2) << said;
  EXPECT_NE(said.find("the worker threads cannot be made"), std::string::npos) << said;
}

// A host in a cgroup that lets it have only a few tasks (threads and processes together): from 2 to
// 10, whatever it cannot make a thread for is told, never left waiting. Each request is answered
// within 10 s, with its value or with an error that says why, or the host ends, saying in its log
// what it could not make; an update runtime that could not start says so too; and once its input
// closes the host ends within 10 s.
TEST_F(CoreHostTest, AHostWithFewTasksAllowedAnswersOrEndsSayingWhy) {
  std::ofstream(home_.root() / "config.json") << kConfig;
  const std::vector<std::string> requests = {
      R"({"id":1,"cmd":"updater_status","args":{},"label":"launcher"})",
      R"({"id":2,"cmd":"launcher_initialize","args":{},"label":"launcher"})",
      R"({"id":3,"cmd":"managed_product_read","args":{"request":{"productKey":"corvane-overlay"}},"label":"launcher"})",
  };
  for (int most = 2; most <= 10; ++most) {
    SCOPED_TRACE(std::to_string(most) + " tasks");
    auto limit = zel::testing::PidsLimit::make(most);
    if (!limit) GTEST_SKIP() << "no pids cgroup can be made here";
    const auto errors = home_.root() / ("errors." + std::to_string(most));
    zel::testing::HostProcess host(ZEL_CORE_HOST, home_.root() / "config.json", errors, std::nullopt, limit->procs());
    for (const std::string& request : requests) host.send(request);
    const auto asked = std::chrono::steady_clock::now();
    bool ended = false;
    bool unavailable = false;
    for (std::uint64_t id = 1; id <= requests.size() && !ended; ++id) {
      const auto left = asked + std::chrono::seconds(10) - std::chrono::steady_clock::now();
      const auto answer = host.answer(id, std::max<std::chrono::steady_clock::duration>(left, {}));
      if (!answer) {
        ended = host.ends_within(std::chrono::seconds(0));
        EXPECT_TRUE(ended) << "request " << id << " was neither answered nor was the host's end";
        break;
      }
      const auto& line = answer->line;
      EXPECT_TRUE(line["ok"] == true || !line["error"].is_null()) << line.dump();
      unavailable = unavailable || line.dump().find("startupUnavailable") != std::string::npos;
    }
    host.close_input();
    EXPECT_TRUE(host.ends_within(std::chrono::seconds(10)));
    const std::string said = zel::testing::read_file(errors);
    // An error answer says why itself; the host's end and an update runtime that could not start
    // say so in the log.
    if (ended || unavailable) {
      EXPECT_NE(said.find("cannot be made"), std::string::npos) << said;
    }
  }
}

TEST_F(CoreHostTest, RefusesAConfigurationWithUnknownOrMissingFields) {
  const std::string configs[] = {
      R"({"platformBase":"https://127.0.0.1:9","caFile":null,"releaseFeed":"x"})",
      R"({"caFile":null})",
      R"({"platformBase":"https://127.0.0.1:9","feedUrl":"http://127.0.0.1:9/feed.json"})",
      R"({"platformBase":"https://127.0.0.1:9","manifestKeyId":"short"})",
      R"({"platformBase":"https://127.0.0.1:9","manifestPublicKey":"04AB"})",
      R"({"platformBase":"https://127.0.0.1:9","officialBuild":{"buildVersion":"0.2.15",)"
      R"("executableSha256":"A483300DEE3B4D315ED7E54D6EC6F9E8E19C10118AACACE129DF3C3E122D126F",)"
      R"("sourceRevision":"f2f720510b5ce6113c4b1936b4fa55e3f2b3bcc3"}})",
      "not json",
  };
  for (const auto& config : configs) {
    const auto host = run(config, {R"({"id":1,"cmd":"updater_status","args":{}})"});
    EXPECT_NE(host.status, 0) << config;
    EXPECT_TRUE(host.answers.empty()) << config;
    EXPECT_NE(host.errors.find("invalid configuration"), std::string::npos) << config;
  }
}

// A vault whose state cannot be read makes sign-in unavailable for the whole run; the host
// says so once, at start, naming the file and the kind of failure, and nothing secret.
TEST_F(CoreHostTest, AnUnusableVaultIsReportedOnceAtStart) {
  auto& fs = zel::os::LinuxFileSystem::instance();
  std::filesystem::path state_file;
  {
    auto vault = zel::auth::SessionVault::open(fs, zel::SystemClock::instance());
    ASSERT_TRUE(vault.has_value());
    const auto reservation = (*vault)->reserve();
    ASSERT_TRUE(reservation.has_value());
    const std::string token = "refresh-secret-4711";
    ASSERT_TRUE((*vault)->store(*reservation, std::span(reinterpret_cast<const std::uint8_t*>(token.data()),
                                                        token.size())).has_value());
    state_file = (*vault)->folder() / std::string(zel::auth::kVaultStateFile);
  }
  std::ofstream(state_file, std::ios::app) << "x";  // over its size: it can no longer be read

  const auto host = run(std::string(kConfig), {
      R"({"id":1,"cmd":"launcher_initialize","args":{},"label":"launcher"})",
      R"({"id":2,"cmd":"launcher_initialize","args":{},"label":"launcher"})",
  });
  EXPECT_EQ(host.status, 0);
  EXPECT_EQ(host.answers.at(1)["value"]["status"], "unavailable");
  EXPECT_EQ(host.answers.at(2)["value"]["status"], "unavailable");
  ASSERT_FALSE(host.errors.empty());
  EXPECT_EQ(host.errors.find('\n'), host.errors.size() - 1) << host.errors;
  EXPECT_NE(host.errors.find(state_file.string()), std::string::npos) << host.errors;
  EXPECT_NE(host.errors.find("access"), std::string::npos) << host.errors;
  EXPECT_EQ(host.errors.find("refresh-secret-4711"), std::string::npos) << host.errors;
}

// Calls stuck behind a lock, the platform or the release feed must not hold up a call that needs
// none of them: the host's async workers hand blocking work on, and its blocking pool has room.
// Each case: the command that gets stuck, sent from the launcher window, and how many of it
// (more than the async workers, and more than a blocking pool of 4 threads had); the calls that
// must be answered meanwhile. Sign-outs wait for a vault lock that another process holds; library
// reads wait behind one whose answer the platform stalls; update checks wait for the feed's
// stalled answer.
struct StuckCase {
  std::string command;
  int count;
  std::vector<std::pair<std::string, std::string>> free_calls;  // command and arguments, from the window
  std::vector<std::string> foreign_calls;                       // from another window: need nothing
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.count << " x " << c.command; }

class CoreHostConcurrency : public ::testing::TestWithParam<StuckCase> {};

TEST_P(CoreHostConcurrency, ACallThatNeedsNoLockIsNotHeldUpByStuckCalls) {
  using namespace std::chrono_literals;
  using zel::testing::HostProcess;
  const StuckCase& c = GetParam();
  {
    zel::testing::TempHome home;
    zel::testing::FakePlatform platform;
    const bool stall_platform = c.command == "product_library_read";
    const bool stall_feed = c.command == "updater_check";
    platform.route_sign_in();
    zel::testing::Reply library =
        zel::testing::Reply::json(200, R"({"schemaVersion":1,"products":[]})");
    library.stall_after = 0;
    platform.route("GET", "/v1/launcher/library", library);
    platform.route("POST", "/v1/auth/logout", zel::testing::Reply::text(204, ""));
    zel::testing::Reply feed = zel::testing::Reply::json(200, "{}");
    feed.stall_after = 0;
    platform.route("GET", "/feed.json", feed);

    std::ofstream(home.root() / "config.json")
        << R"({"platformBase":")" << platform.base_url() << R"(","caFile":")" << platform.ca_file().string()
        << R"(","feedUrl":")" << (stall_feed ? platform.base_url() : std::string("https://127.0.0.1:9"))
        << R"(/feed.json"})";
    HostProcess host(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors");
    host.send(R"({"id":1,"cmd":"launcher_login","args":{"request":{"email":"user@example.com",)"
              R"("password":"password"}},"label":"launcher"})");
    const auto signed_in = host.answer(1, 20s);
    ASSERT_TRUE(signed_in.has_value());
    ASSERT_EQ(signed_in->line["value"]["status"], "ready");

    // The vault's lock, taken as another launcher process would take it.
    std::optional<zel::storage::NamedLock> vault_lock;
    if (!stall_platform && !stall_feed) {
      auto vault = zel::auth::SessionVault::open(zel::os::LinuxFileSystem::instance(), zel::SystemClock::instance());
      ASSERT_TRUE(vault.has_value());
      auto lock = zel::storage::acquire_named_lock(zel::os::LinuxFileSystem::instance(), zel::SystemClock::instance(),
                                                   (*vault)->folder(), zel::storage::kSessionVaultLock.kind,
                                                   (*vault)->binding(), 5);
      ASSERT_TRUE(lock.has_value());
      vault_lock.emplace(std::move(*lock));
    }

    constexpr std::uint64_t kFirstStuck = 100;
    for (int i = 0; i < c.count; ++i) {
      host.send(R"({"id":)" + std::to_string(kFirstStuck + i) + R"(,"cmd":")" + c.command +
                R"(","args":{},"label":"launcher"})");
    }
    if (stall_platform || stall_feed) {
      ASSERT_TRUE(platform.wait_until_stalled(1, 20000ms));
    }

    // Each must be answered while every stuck call is still waiting.
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    for (const auto& [command, args] : c.free_calls) calls.emplace_back(command, args, "launcher");
    for (const auto& command : c.foreign_calls) calls.emplace_back(command, "{}", "settings");
    std::uint64_t id = 10;
    for (const auto& [command, args, label] : calls) {
      const auto sent = host.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + command + R"(","args":)" +
                                  args + R"(,"label":")" + label + R"("})");
      const auto answer = host.answer(id, 10s);
      ASSERT_TRUE(answer.has_value()) << command << " waited behind the stuck calls";
      EXPECT_EQ(answer->line["ok"], true) << answer->line.dump();
      for (int i = 0; i < c.count; ++i) EXPECT_FALSE(host.answered(kFirstStuck + i)) << "the stuck state ended early";
      std::printf("%s answered in %.1f ms with %d calls stuck\n", command.c_str(),
                  std::chrono::duration<double, std::milli>(answer->at - sent).count(), c.count);
    }

    // Once the lock, the platform or the feed is free, every stuck call is answered (a check
    // with the feed's answer, which offers nothing).
    vault_lock.reset();
    platform.release_stalls();
    for (int i = 0; i < c.count; ++i) {
      const auto answer = host.answer(kFirstStuck + i, 40s);
      ASSERT_TRUE(answer.has_value()) << i;
      if (!stall_feed) {
        EXPECT_EQ(answer->line["ok"], true) << answer->line.dump();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    StuckCommands, CoreHostConcurrency,
    ::testing::Values(
        StuckCase{"launcher_logout", 10, {}, {"launcher_initialize", "product_library_read"}},
        StuckCase{"product_library_read", 10, {}, {"launcher_initialize", "product_library_read"}},
        StuckCase{"updater_check", 10, {{"managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})"}}, {}}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.command; });

}  // namespace

// The managed product's updates end to end: a feed served over HTTPS offers a release, which the
// interface's commands check, show, defer and confirm.
TEST(CoreHostUpdates, FeedOfferIsCheckedShownDeferredAndConfirmed) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  zel::testing::TempHome home;
  zel::testing::FakePlatform platform;
  const zel::update::TestSigners signers;
  const auto manifest = signers.manifest("overlay build 1.4.0", 12, "1.4.0");
  const std::string artifacts = platform.base_url() + "/artifacts/";
  json feed = {{"version", "1.4.0"},
               {"notes", "Fixes"},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms",
                {{std::string(zel::update::kFeedPlatformKey),
                  {{"url", artifacts + "corvane-overlay.exe"}, {"signature", manifest.detached_signature}}}}},
               {"corvaneManifest", json::parse(zel::records::serialize_release_manifest(manifest).value())}};
  platform.route("GET", "/feed.json", zel::testing::Reply::json(200, feed.dump()));

  const json config =
      zel::testing::release_host_config(platform, signers, platform.base_url() + "/feed.json", artifacts);
  std::ofstream(home.root() / "config.json") << config.dump();
  {
    zel::testing::HostProcess host(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors");
    const auto value = [&](std::uint64_t id, const std::string& cmd, const std::string& args) {
      host.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                R"(,"label":"launcher"})");
      const auto answer = host.answer(id, 60s);
      EXPECT_TRUE(answer) << cmd;
      return answer ? answer->line : json();
    };
    EXPECT_EQ(value(1, "updater_check", "{}"), json::parse(R"({"id":1,"ok":true,"value":null})"));
    EXPECT_EQ(value(2, "updater_status", "{}")["value"],
              json::parse(R"({"status":"ordinaryAvailable","version":"1.4.0","releaseSequence":12})"));
    const json view = value(3, "managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})");
    EXPECT_EQ(view["value"]["productKey"], "corvane-overlay");
    EXPECT_EQ(view["value"]["detail"]["available"], true);
    EXPECT_EQ(view["value"]["detail"]["installedVersion"], nullptr);
    EXPECT_EQ(view["value"]["detail"]["availableReleaseNotes"]["version"], "1.4.0");
    EXPECT_EQ(view["value"]["detail"]["canPrepare"], true);
    EXPECT_EQ(view["value"]["runtime"]["overlayStatus"], "stopped");
    EXPECT_EQ(value(4, "updater_defer", R"({"expectedReleaseSequence":11})")["error"], "unavailable");
    EXPECT_EQ(value(5, "updater_defer", R"({"expectedReleaseSequence":12})")["value"]["status"], "ordinaryDeferred");
    EXPECT_EQ(value(6, "updater_confirm", R"({"expectedReleaseSequence":12})")["value"],
              json::parse(R"({"status":"restartRequired","version":"1.4.0","releaseSequence":12,"priority":"ordinary"})"));
    EXPECT_EQ(value(7, "updater_status", "{}")["value"]["status"], "restartRequired");
  }  // the end of input ends the host
  EXPECT_EQ(zel::testing::read_file(home.root() / "errors"), "");
  const auto journal = json::parse(std::ifstream(home.data() / "gg.corvane.launcher" / "updates" /
                                                 "corvane-overlay" / "update-journal.v1.json"));
  EXPECT_EQ(journal["state"], "blocked");
}

// The host end to end: the binary reads requests from a file and its answers are read
// back, as a browser test would drive it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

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
    std::stringstream errors;
    errors << std::ifstream(dir / "errors").rdbuf();
    result.errors = errors.str();
    return result;
  }

  zel::testing::TempHome home_;
};

constexpr std::string_view kConfig = R"({"platformBase":"https://127.0.0.1:9","caFile":null})";

TEST_F(CoreHostTest, AnswersEveryRequestAndEndsCleanly) {
  const auto host = run(std::string(kConfig), {
      R"({"id":1,"cmd":"Updater_status","args":{},"label":"launcher"})",
      R"({"id":2,"cmd":"lifecycle_set_autostart","args":{},"label":"launcher"})",
      R"({"id":3,"cmd":"lifecycle_set_autostart","args":{"enabled":"yes"},"label":"launcher"})",
      R"({"id":4,"cmd":"updater_status","args":{},"label":"launcher"})",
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
  const std::string no_runtime = host.answers.at(4)["error"];
  EXPECT_NE(no_runtime.find("`runtime`"), std::string::npos);
  EXPECT_NE(no_runtime.find("updater_status"), std::string::npos);
  EXPECT_EQ(host.answers.at(5), json::parse(R"({"id":5,"ok":true,"value":{"status":"denied"}})"));
  EXPECT_EQ(host.answers.at(6), json::parse(R"({"id":6,"ok":false,"error":null})"));
  EXPECT_EQ(host.answers.at(7), json::parse(R"({"id":7,"ok":true,"value":null})"));
  EXPECT_EQ(host.answers.at(8)["value"], true);

  // The subscription got the current snapshot at once.
  ASSERT_EQ(host.pushes.size(), 1u);
  EXPECT_EQ(host.pushes[0]["channel"], 42);
  EXPECT_EQ(host.pushes[0]["index"], 0);
  EXPECT_EQ(host.pushes[0]["message"]["revision"], 0);
  EXPECT_EQ(host.pushes[0]["message"]["overlayStatus"], "stopped");
}

TEST_F(CoreHostTest, RefusesAConfigurationWithUnknownOrMissingFields) {
  const std::string configs[] = {
      R"({"platformBase":"https://127.0.0.1:9","caFile":null,"downloadBase":"x"})",
      R"({"caFile":null})",
      "not json",
  };
  for (const auto& config : configs) {
    const auto host = run(config, {R"({"id":1,"cmd":"updater_status","args":{}})"});
    EXPECT_NE(host.status, 0) << config;
    EXPECT_TRUE(host.answers.empty()) << config;
    EXPECT_NE(host.errors.find("invalid configuration"), std::string::npos) << config;
  }
}

}  // namespace

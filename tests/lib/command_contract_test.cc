// The interface's side of the command bridge is checked against tests/contract/commands.json (its
// fake core takes the command list from there): the dispatcher's own table must say the same, so a
// command added, removed or renamed on one side only fails here or in the interface's tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/dispatcher.h"

namespace zel::lib {
namespace {

// The file's text for the dispatcher's table, to copy into place when the table changed on purpose.
std::string contract_text() {
  std::ostringstream text;
  text << "{\n  \"commands\": [\n";
  const auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    nlohmann::json args = nlohmann::json::array();
    if (!table[i].argument.empty()) args.push_back(table[i].argument);
    text << "    {\"name\": " << nlohmann::json(table[i].name).dump() << ", \"args\": " << args.dump() << "}"
         << (i + 1 < table.size() ? "," : "") << "\n";
  }
  text << "  ]\n}\n";
  return text.str();
}

TEST(CommandContract, TheInterfacesCommandListIsTheDispatchersTable) {
  std::ifstream file(ZEL_CONTRACT_DIR "/commands.json");
  ASSERT_TRUE(file) << ZEL_CONTRACT_DIR "/commands.json";
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str()), nlohmann::json::parse(contract_text()))
      << "tests/contract/commands.json and the dispatcher's table differ; the table reads:\n"
      << contract_text();
}

}  // namespace
}  // namespace zel::lib

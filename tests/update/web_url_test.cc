#include "update/web_url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace zel::update {
namespace {

// url_cases.jsonl holds what the URL Standard gives for each input, as computed once by
// url_cases.mjs with the JavaScript URL class; inputs outside the https subset must fail here.
TEST(WebUrl, AgreesWithTheUrlStandardOnTheCaseTable) {
  std::ifstream in(std::string(ZEL_UPDATE_TEST_DATA) + "/url_cases.jsonl");
  ASSERT_TRUE(in) << "url_cases.jsonl is missing";
  std::string line;
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    const auto row = nlohmann::json::parse(line);
    const std::string input = row[0].get<std::string>();
    std::optional<WebUrl> base;
    if (!row[1].is_null()) {
      base = parse_web_url(row[1].get<std::string>());
      ASSERT_TRUE(base) << row[1];
    }
    const auto parsed = parse_web_url(input, base ? &*base : nullptr);
    const bool outside = row[3].get<bool>();
    if (outside || row[2].is_null()) {
      EXPECT_FALSE(parsed) << "input " << row[0] << " gave " << parsed->serialize();
    } else {
      ASSERT_TRUE(parsed) << "input " << row[0] << " failed, expected " << row[2];
      EXPECT_EQ(parsed->serialize(), row[2].get<std::string>()) << "input " << row[0];
      // The serialisation reads back as the same address.
      EXPECT_EQ(parse_web_url(parsed->serialize()), parsed) << "input " << row[0];
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(WebUrl, OriginsCompareSchemeHostAndPort) {
  auto a = parse_web_url("https://example.com/a").value();
  EXPECT_EQ(origin_of(a), origin_of(parse_web_url("https://EXAMPLE.com:443/b?c").value()));
  EXPECT_NE(origin_of(a), origin_of(parse_web_url("https://example.com:8443/a").value()));
  EXPECT_NE(origin_of(a), origin_of(parse_web_url("http://example.com/a").value()));
  EXPECT_NE(origin_of(a), origin_of(parse_web_url("https://www.example.com/a").value()));
}

TEST(WebUrl, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(parse_web_url("https://example.com/\xff"));
}

}  // namespace
}  // namespace zel::update

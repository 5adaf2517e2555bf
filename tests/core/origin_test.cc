/*
 * Checks the text made from a source location: where the path starts, how the function is named
 * and where the reason goes. The expected texts contain this file's path and the first test's own
 * name, so renaming either means changing them too.
 */
#include "core/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

Origin at(const std::source_location& where, std::string_view reason = {}) { return Origin{where, reason}; }

TEST(OriginTest, NamesTheCheckFromTheSourceTreeOnWithoutReturnTypeOrParameters) {
  const Origin here = at(std::source_location::current());
  const std::string text = origin_text(here);
  // The build machine's own folders stay out of the line.
  EXPECT_TRUE(text.starts_with("core/origin_test.cc:") || text.starts_with("origin_test.cc:")) << text;
  EXPECT_EQ(text.find("/work"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" in zel::{anonymous}::OriginTest_NamesTheCheckFromTheSourceTreeOnWithoutReturnTypeOrParameters_Test::TestBody")) << text;
}

TEST(OriginTest, ALambdaKeepsItsWholeNameAndAReasonFollows) {
  // The lambda is called on the spot, so current() is evaluated inside its body and names the
  // lambda rather than the test around it.
  const Origin inner = [] { return at(std::source_location::current(), "the pointer names no build"); }();
  const std::string text = origin_text(inner);
  EXPECT_NE(text.find(" in "), std::string::npos) << text;
  EXPECT_NE(text.find("<lambda"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" (the pointer names no build)")) << text;
}

TEST(OriginTest, TheFailureLineIsOneLineWithTheWordAndThePlace) {
  const Origin here = at(std::source_location::current(), "why");
  const std::string line = failure_line("install", "verification", here);
  EXPECT_TRUE(line.starts_with("zel: install failed: verification at ")) << line;
  EXPECT_TRUE(line.ends_with(" (why)\n")) << line;
  // The first newline found must also be the last character, which proves there is exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace zel

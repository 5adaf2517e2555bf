#include "catalog/version_section.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/unique_fd.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

const std::filesystem::path kFixtures = ZEL_CATALOG_FIXTURES;

const std::string kFixed = "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=app\n";
const std::string kStrings =
    "FileVersion=0.2.15\nProductVersion=0.2.15\nBuildVersion=0.2.15\nProductName=Corvane Overlay\n"
    "OriginalFilename=corvane-overlay.exe\n";
const std::string kGood = kFixed + "Translation=0409-04b0\n" + kStrings + "ProductId=corvane-overlay\n";

std::string translations(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "Translation=0409-04B0\n" + kStrings;
  return text;
}

TEST(VersionText, ReadsTheFixedLinesAndTheTranslations) {
  auto info = parse_version_text(kFixed + "Translation=0407-04E4\nComments=a=b\n" + translations(1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_version, (std::array<std::uint16_t, 4>{0, 2, 15, 0}));
  EXPECT_EQ(info->file_type, VersionFileType::Application);
  ASSERT_EQ(info->translations.size(), 2u);
  EXPECT_EQ(info->translations[0].language, 0x0407);
  EXPECT_EQ(info->translations[0].code_page, 0x04E4);
  EXPECT_EQ(info->translations[0].value("Comments"), "a=b");
  EXPECT_EQ(info->translations[1].value("ProductName"), "Corvane Overlay");
  EXPECT_EQ(parse_version_text(kFixed + translations(32))->translations.size(), 32u);
}

TEST(VersionText, AnythingOutOfFormMeansNoVersionData) {
  const std::string cases[] = {
      "",
      translations(1),                                                        // no fixed lines
      "FixedProductVersion=0.2.15.0\nFixedFileVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.15\nFixedProductVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.65536.0\nFixedProductVersion=0.2.15.0\nFileType=app\n" + translations(1),
      "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=exe\n" + translations(1),
      kFixed,                                                                 // no translation
      kFixed + translations(33),
      kFixed + "ProductName=Corvane Overlay\n" + translations(1),             // a value outside any block
      kFixed + "Translation=0409-04b0\nFileVersion=1\nFileVersion=1\n",       // a key twice in a block
      kFixed + "Translation=409-04b0\n" + kStrings,
      kFixed + "Translation=0409-04b0\nno equals sign\n",
      kFixed + "Translation=0409-04b0\n=no key\n",
      kGood.substr(0, kGood.size() - 1),                                      // last line unterminated
      kGood + std::string("Extra=a\0b\n", 10),
      kGood + "Extra=\xFF\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_version_text(text)) << text;
}

TEST(VersionCheck, WantsTheBuildsNumbersTypeAndNamesInEveryTranslation) {
  ASSERT_TRUE(check_version_info(*parse_version_text(kGood), "0.2.15"));
  EXPECT_TRUE(check_version_info(*parse_version_text(kFixed + translations(2)), "0.2.15")) << "without ProductId";

  struct Case {
    const char* name;
    std::string text;
    std::string version;
  };
  const Case cases[] = {
      {"another version", kGood, "0.2.16"},
      {"a pre-release", kGood, "0.2.15-beta"},
      {"two numbers", kGood, "0.2"},
      {"four numbers", kGood, "0.2.15.0"},
      {"a fourth file version number",
       "FixedFileVersion=0.2.15.1\nFixedProductVersion=0.2.15.1\nFileType=app\n" + translations(1), "0.2.15"},
      {"product version differs",
       "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.16.0\nFileType=app\n" + translations(1), "0.2.15"},
      {"a library", "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=dll\n" + translations(1),
       "0.2.15"},
      {"product name with a trailing blank",
       kFixed + "Translation=0409-04b0\nFileVersion=0.2.15\nProductVersion=0.2.15\nBuildVersion=0.2.15\n"
                "ProductName=Corvane Overlay \nOriginalFilename=corvane-overlay.exe\n",
       "0.2.15"},
      {"another product id", kFixed + translations(1) + "ProductId=other\n", "0.2.15"},
      {"a second translation without its strings", kGood + "Translation=0407-04b0\nFileVersion=0.2.15\n",
       "0.2.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_version_text(c.text);
    ASSERT_TRUE(info);
    EXPECT_FALSE(check_version_info(*info, c.version));
  }
}

TEST(VersionSection, IsFoundInTheProgramsAndTheLibrary) {
  for (const char* name : {"program", "fixed_program", "library"}) {
    SCOPED_TRACE(name);
    os::UniqueFd fd(::open((kFixtures / name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(check_version_resource(fd.get(), "0.2.15"));
    EXPECT_FALSE(check_version_resource(fd.get(), "0.2.16"));
  }
  // The test binary itself carries no such section.
  os::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(read_version_section(self.get()));
}

}  // namespace
}  // namespace zel::catalog

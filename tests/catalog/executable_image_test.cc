#include "catalog/executable_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/unique_fd.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::read_file;
using zel::testing::write_file;

const fs::path kFixtures = ZEL_CATALOG_FIXTURES;

class ExecutableImageTest : public ::testing::Test {
 protected:
  // The image read from a file holding content, expecting its whole length (or the one given).
  std::optional<std::vector<std::uint8_t>> image_of(const std::string& content,
                                                    std::optional<std::uint64_t> expected = std::nullopt) {
    const fs::path file = home.root() / "image";
    write_file(file, content, 0700);
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return read_executable_image(files, fd.get(), expected.value_or(content.size()));
  }

  zel::testing::TempHome home;
  os::FileSystem& files = os::LinuxFileSystem::instance();
  const std::string program = read_file(kFixtures / "program");
};

TEST_F(ExecutableImageTest, TakesPositionIndependentAndFixedAddressPrograms) {
  for (const char* name : {"program", "fixed_program"}) {
    SCOPED_TRACE(name);
    const std::string content = read_file(kFixtures / name);
    auto image = image_of(content);
    ASSERT_TRUE(image);
    EXPECT_EQ(std::string(image->begin(), image->end()), content);
  }
}

TEST_F(ExecutableImageTest, RefusesLibrariesOtherMachinesAndWrongLengths) {
  std::string thirty_two_bit = program;
  thirty_two_bit[4] = 1;  // ELFCLASS32
  std::string arm64 = program;
  arm64[18] = static_cast<char>(183);  // EM_AARCH64
  arm64[19] = 0;
  std::string big_endian = program;
  big_endian[5] = 2;
  std::string relocatable = program;
  relocatable[16] = 1;  // ET_REL
  std::string headers_past_the_end = program.substr(0, 64);  // the program headers are cut off

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"shared library", read_file(kFixtures / "library"), std::nullopt},
      {"32-bit", thirty_two_bit, std::nullopt},
      {"arm64", arm64, std::nullopt},
      {"big-endian", big_endian, std::nullopt},
      {"relocatable object", relocatable, std::nullopt},
      {"program headers past the end", headers_past_the_end, std::nullopt},
      {"not ELF", "MZ" + std::string(200, '\0'), std::nullopt},
      {"empty", "", std::nullopt},
      {"one byte longer than expected", program, program.size() - 1},
      {"one byte shorter than expected", program, program.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(image_of(c.content, c.expected));
  }
}

TEST_F(ExecutableImageTest, AcceptsUpTo128MebibytesAndNoMore) {
  const fs::path file = home.root() / "large";
  const std::string fixed = read_file(kFixtures / "fixed_program");
  for (std::uint64_t size : {kMaxExecutableBytes, kMaxExecutableBytes + 1}) {
    SCOPED_TRACE(size);
    write_file(file, fixed, 0700);
    fs::resize_file(file, size);  // sparse: cheap to make
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto image = read_executable_image(files, fd.get(), size);
    EXPECT_EQ(image.has_value(), size == kMaxExecutableBytes);
  }
}

}  // namespace
}  // namespace zel::catalog

/*
 * Checks the two steps a candidate program goes through: is_executable_image_file judges its ELF
 * headers and length, then read_image_digests computes SHA-256 and BLAKE2b over its content. The
 * form tests write bytes to a temporary file and run both steps through image_of, while the size
 * test calls each step by itself. The last test goes through image_digests with a memo and counts
 * the bytes read, to tell a remembered answer from a fresh one.
 */
#include "catalog/executable_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "catalog/fixture_programs.h"
#include "os/unique_fd.h"
#include "support/read_counting_file_system.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::read_file;
using zel::testing::write_file;

class ExecutableImageTest : public ::testing::Test {
 protected:
  // The image as the checks see it, from a file holding content, expecting its whole length (or
  // the one given): its form from its headers, then its digests from one read.
  std::optional<ImageDigests> image_of(const std::string& content, std::optional<std::uint64_t> expected = std::nullopt) {
    const fs::path file = home.root() / "image";
    write_file(file, content, 0700);
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint64_t length = expected.value_or(content.size());
    // A refusal here and a failed read below both come back as nullopt, so a test that expects a
    // refusal does not learn which step gave it.
    if (!is_executable_image_file(files, fd.get(), length)) return std::nullopt;
    return read_image_digests(files, fd.get(), length);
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
    // The expected digests are computed from the bytes in memory, apart from the file read under
    // test.
    EXPECT_EQ(image->sha256, storage::sha256_digest(zel::testing::as_bytes(content)));
    storage::Blake2b512 blake2b;
    blake2b.update(zel::testing::as_bytes(content));
    EXPECT_EQ(image->blake2b, blake2b.finish());
  }
}

TEST_F(ExecutableImageTest, RefusesLibrariesOtherMachinesAndWrongLengths) {
  std::string thirty_two_bit = program;
  thirty_two_bit[4] = 1;  // ELFCLASS32
  // The machine field takes bytes 18 and 19, low byte first; 183 fits in the low byte, so the high
  // one is cleared.
  std::string arm64 = program;
  arm64[18] = static_cast<char>(183);  // EM_AARCH64
  arm64[19] = 0;
  std::string big_endian = program;
  big_endian[5] = 2;
  std::string relocatable = program;
  relocatable[16] = 1;  // ET_REL
  // 64 bytes is exactly the ELF header of a 64-bit file, so the header is whole but the table it
  // points to lies outside the file.
  std::string headers_past_the_end = program.substr(0, 64);  // the program headers are cut off

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> expected;
  };
  // The library needs more than a look at the type field, since position-independent programs and
  // shared libraries normally both carry ET_DYN. The last two cases leave the program intact and
  // give a length one byte off, so only the length can refuse them.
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
    // Puts the small program back before it is stretched; its headers stay in front, and the added
    // bytes read as zeros.
    write_file(file, fixed, 0700);
    fs::resize_file(file, size);  // sparse: cheap to make
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(is_executable_image_file(files, fd.get(), size), size == kMaxExecutableBytes);
    // Asked even when the form check has refused, which shows that the digest step keeps the size
    // limit on its own.
    EXPECT_EQ(read_image_digests(files, fd.get(), size).has_value(), size == kMaxExecutableBytes);
  }
}

// Digests come from the memo only while the file keeps the stamp it was read under; a file
// rewritten with bytes of the same length, or replaced by another, is read again.
TEST_F(ExecutableImageTest, TheMemoAnswersOnlyForTheFileAsItWasRead) {
  const fs::path file = home.root() / "memo";
  std::string changed = program;
  changed.back() = static_cast<char>(changed.back() ^ 1);
  const auto rewrite_in_place = [&] {
    // Opened without O_TRUNC, so the file stays the same object with the same length and only its
    // content and times change.
    os::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(out.get(), changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    // Its times move as with any write; set apart here, so that a coarse clock cannot hide it.
    const timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::futimens(out.get(), times), 0);
  };
  const auto replace = [&] {
    write_file(home.root() / "other", changed, 0700);
    fs::rename(home.root() / "other", file);
  };
  for (const auto& [name, change] : {std::pair<const char*, std::function<void()>>{"rewritten in place", rewrite_in_place},
                                     {"replaced", replace}}) {
    SCOPED_TRACE(name);
    write_file(file, program, 0700);
    zel::testing::ReadCountingFileSystem counted;
    ImageDigestMemo memo;
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto first = image_digests(counted, fd.get(), program.size(), &memo);
    ASSERT_TRUE(first);
    const std::uint64_t one_read = counted.bytes_read();
    EXPECT_EQ(image_digests(counted, fd.get(), program.size(), &memo), first);
    // No further byte was read, so the second answer came from the memo.
    EXPECT_EQ(counted.bytes_read(), one_read);

    change();
    // Opened again by path, because after the rename the earlier descriptor still refers to the
    // old file.
    os::UniqueFd now(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto after = image_digests(counted, now.get(), changed.size(), &memo);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sha256, storage::sha256_digest(zel::testing::as_bytes(changed)));
    // The changed content has the same length, so exactly one more full read doubles the count.
    EXPECT_EQ(counted.bytes_read(), 2 * one_read);
  }
}

}  // namespace
}  // namespace zel::catalog

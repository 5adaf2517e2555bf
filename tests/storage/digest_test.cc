/*
 * Checks SHA-256 against published digests in each way it is offered: over a span, over a vector,
 * in pieces, and from an open file. The file test compares with the in-memory digest, so it leans
 * on the vectors test for that one being right.
 */
#include "storage/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "storage/storage_test.h"
#include "support/test_files.h"

namespace zel::storage {
namespace {

using zel::testing::as_bytes;

// An input and its digest in lowercase hex.
struct Vector {
  std::string input;
  const char* digest;
};

// The FIPS 180-4 examples and the lengths around the 55/56 and 64-byte block boundaries.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesTheStandardVectorsOneShotAndStreamed) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(to_hex(sha256_digest(as_bytes(v.input))), v.digest);
    EXPECT_EQ(to_hex(sha256_digest_vec(std::vector<std::uint8_t>(v.input.begin(), v.input.end()))), v.digest);
    // Uneven pieces cross every block boundary at a different offset.
    Sha256 streamed;
    std::string_view rest = v.input;
    // Pieces grow as 1, 4, 13, 40, 121 and so on, with the last cut to what remains: 55 bytes go
    // in as 1, 4, 13 and 37. An empty input makes no update at all, so finish() is also tried on
    // an untouched state.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const auto n = std::min(piece, rest.size());
      streamed.update(as_bytes(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(to_hex(streamed.finish()), v.digest);
  }
}

using Sha256FileTest = StorageTest;

TEST_F(Sha256FileTest, HashesTheWholeFileAcrossReadBlocks) {
  // Larger than one read block and not a multiple of it.
  std::string content((3 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks whose size is a
  // power of two. A block that is skipped, repeated or swapped therefore changes the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  zel::testing::write_file(dir / "big", content);
  os::UniqueFd fd(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = sha256_file(real_fs, fd.get());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_digest(as_bytes(content)));
}

}  // namespace
}  // namespace zel::storage

/*
 * Checks the two steps by which an executable in a version directory becomes launchable:
 * verify_version_executable compares the file with the release and holds it, then
 * verify_installed_executable takes that held file along with the product facts and a build
 * policy. Between the two, verify_version_executable_identity tells whether the held file is still
 * the one at its place. The tests share a fixture whose install() writes the file and describes it
 * in release at once, so a test installs first and then breaks a single fact. The last test covers
 * open_system_directory, which has to keep /usr apart from the directory it is given.
 */
#include "catalog/managed_executable.h"

#include <gtest/gtest.h>

#include "catalog/catalog_test.h"
#include "catalog/fixture_programs.h"
#include "storage/digest.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::as_bytes;
using zel::testing::read_file;
using zel::testing::write_file;

std::string hex_digest(const std::string& content) {
  return storage::to_hex(storage::sha256_digest(as_bytes(content)));
}

class ManagedExecutableTest : public CatalogTest {
 protected:
  // Puts content in the version directory as the executable and describes it as the release.
  void install(const std::string& content, mode_t mode = 0700) {
    // Removing first makes the write create a new file instead of overwriting the old one, and it
    // takes away a link left here rather than writing through it.
    fs::remove(version / "corvane-overlay.exe");
    write_file(version / "corvane-overlay.exe", content, mode);
    release.byte_length = content.size();
    release.sha256 = hex_digest(content);
  }

  const std::string program = read_file(kFixtures / "program");
  fs::path version = make_folder(base / "versions" / "0.2.15");
  // pin() opens the folder, and members are initialised in the order of declaration, so version
  // has to stay above directory.
  PinnedDirectory directory = pin(version);
  ReleaseFacts release{"corvane-overlay", "0.2.15", 3, 0, ""};
  ProductFacts product{"corvane-overlay", "corvane-overlay.exe", true};
  BuildPolicy allow = [](const ReleaseFacts&, const storage::Sha256Digest&) { return true; };
};

TEST_F(ManagedExecutableTest, HoldsTheArtifactTheReleaseDescribes) {
  install(program);
  auto held = verify_version_executable(files, directory, release);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->identity, identity_of(version / "corvane-overlay.exe"));
  EXPECT_TRUE(verify_version_executable_identity(files, *held, directory, release));
}

TEST_F(ManagedExecutableTest, RefusesAnythingButExactlyTheArtifact) {
  std::string upper_digest = hex_digest(program);
  std::ranges::transform(upper_digest, upper_digest.begin(), ::toupper);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Each case leaves the other facts correct. In the first, N + 1 bytes are written and hashed and
  // the length is then set back to N, so the digest agrees and the length alone is wrong.
  const Case cases[] = {
      {"one byte longer than the release says", [&] { install(program + "x"), release.byte_length -= 1; }},
      {"another digest", [&] { install(program), release.sha256 = hex_digest("other"); }},
      {"the digest in upper case", [&] { install(program), release.sha256 = upper_digest; }},
      {"a library image", [&] { install(read_file(kFixtures / "library")); }},
      {"another version", [&] { install(program), release.version = "0.2.16"; }},
      {"readable by others", [&] { install(program, 0755); }},
      {"a link to a correct file",
       [&] {
         install(program);
         fs::rename(version / "corvane-overlay.exe", base / "real.exe");
         fs::create_symlink(base / "real.exe", version / "corvane-overlay.exe");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // install() sets only the length and the digest, so the version 0.2.16 left by one case would
    // make the following ones fail for the wrong reason.
    release = ReleaseFacts{"corvane-overlay", "0.2.15", 3, 0, ""};
    c.arrange();
    EXPECT_FALSE(verify_version_executable(files, directory, release));
    fs::remove(base / "real.exe");
  }
}

TEST_F(ManagedExecutableTest, AnIdenticalCopyIsNotTheHeldFile) {
  install(program);
  HeldExecutable held = verify_version_executable(files, directory, release).value();
  install(program);  // same bytes, new file
  EXPECT_TRUE(verify_version_executable(files, directory, release));
  // The fresh check passes on content alone, while this one compares identities, and the second
  // install() gave the place a file with another identity.
  EXPECT_EQ(verify_version_executable_identity(files, held, directory, release).error(), CatalogError::Moved);
}

TEST_F(ManagedExecutableTest, AHeldFileBecomesLaunchableWhenProductAndPolicyAgree) {
  install(program);
  // The held file is handed over to the second step, so every attempt below has to verify and hold
  // the file anew.
  auto verified = verify_installed_executable(files, verify_version_executable(files, directory, release).value(),
                                              directory, release, product, allow);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->path, (version / "corvane-overlay.exe").native());
  EXPECT_EQ(verified->build_version, "0.2.15");
  EXPECT_EQ(verified->product_key, "corvane-overlay");
  EXPECT_EQ(storage::to_hex(verified->sha256), hex_digest(program));
  EXPECT_TRUE(verified->fd);

  struct Case {
    const char* name;
    ProductFacts product;
    bool policy;
    CatalogError error;
  };
  // Only one condition fails per case: the policy case keeps the right product, and the product
  // cases keep a policy that agrees.
  const Case cases[] = {
      {"the policy refuses the build", product, false, CatalogError::Refused},
      {"another product", {"other", "corvane-overlay.exe", true}, true, CatalogError::Mismatch},
      {"another executable name", {"corvane-overlay", "other.exe", true}, true, CatalogError::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = verify_installed_executable(
        files, verify_version_executable(files, directory, release).value(), directory, release, c.product,
        [&](const ReleaseFacts&, const storage::Sha256Digest&) { return c.policy; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }

  // A held file whose place now holds another file is not launched.
  HeldExecutable held = verify_version_executable(files, directory, release).value();
  install(program);
  EXPECT_EQ(verify_installed_executable(files, std::move(held), directory, release, product, allow).error(),
            CatalogError::Moved);
}

TEST_F(ManagedExecutableTest, TheSystemDirectoryIsHeldApartFromTheGivenOne) {
  auto system = open_system_directory(files, product, directory);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->path(), "/usr");

  // /usr is not private to the user, so it is pinned without the owner-only requirement. Both the
  // system directory itself and a folder inside it are refused as the given directory.
  PinnedDirectory usr = pin("/usr", false, false);
  PinnedDirectory inside = pin("/usr/share", false, false);
  EXPECT_EQ(open_system_directory(files, product, usr).error(), CatalogError::Mismatch);
  EXPECT_EQ(open_system_directory(files, product, inside).error(), CatalogError::Mismatch);
  EXPECT_EQ(open_system_directory(files, {"corvane-overlay", "corvane-overlay.exe", false}, directory).error(),
            CatalogError::Refused);
}

}  // namespace
}  // namespace zel::catalog

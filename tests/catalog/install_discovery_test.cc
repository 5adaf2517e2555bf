/*
 * Checks how an installed executable is found and verified. The tests copy a fixture program into
 * place, build a product that lists its digest, and pass both to verify_install_candidate, which
 * yields nothing for an unacceptable file, a description for an unlisted build, and a description
 * with an open handle for a listed one. executable_matches_identity later compares that handle
 * with whatever the path leads to. The other tests cover the inputs around this: the build version
 * read from version text, and the executable's path derived from the stored install location.
 */
#include "catalog/install_discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "catalog/discovery_test.h"
#include "storage/key_store.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::read_file;
using zel::testing::write_file;

class InstallDiscoveryTest : public DiscoveryTest {};

TEST_F(InstallDiscoveryTest, ACatalogBuildIsHeldOpen) {
  const fs::path exe = install(base / "app");
  // The digest is taken from the installed copy itself, which makes this very file the build the
  // catalog lists.
  const auto found = verify_install_candidate(files, exe.native(), product_listing(digest_of(exe)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->canonical_path, exe.native());
  EXPECT_EQ(found->build_version, "0.2.15");
  EXPECT_EQ(found->identity, identity_of(exe));
  EXPECT_TRUE(found->can_launch);
  ASSERT_TRUE(found->verified);
  EXPECT_EQ(found->verified->product_key, "corvane-overlay");
  EXPECT_EQ(found->verified->sha256, digest_of(exe));
  // Asks the held descriptor, not the path, so this shows which file the result keeps open.
  EXPECT_EQ(os::file_identity(files, found->verified->fd.get()).value(), identity_of(exe));
  // The answer tests false while the path still leads to the held file; the test of a replaced
  // file below expects true.
  EXPECT_FALSE(executable_matches_identity(files, *found->verified, exe.native())) << "the same file";
}

TEST_F(InstallDiscoveryTest, AnotherBuildIsOnlyDescribed) {
  const fs::path exe = install(base / "app");
  storage::Sha256Digest other{};
  other[0] = 1;
  // Two ways for a build to be unlisted: the product lists another digest, or it has no builds.
  // The version is still reported in both, because it comes from the file and not from the
  // catalog.
  for (const CatalogProduct& product :
       {product_listing(other), CatalogProduct{"corvane-overlay", "Corvane Overlay", "corvane-overlay.exe", {}}}) {
    const auto found = verify_install_candidate(files, exe.native(), product);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->build_version, "0.2.15");
    EXPECT_EQ(found->identity, identity_of(exe));
    EXPECT_FALSE(found->can_launch);
    EXPECT_FALSE(found->verified);
  }
}

TEST_F(InstallDiscoveryTest, RefusesWhatIsNotThePlainLocalExecutable) {
  const fs::path good = install(base / "good");
  // An unlisted digest would still give a description, as the test above shows, so an empty result
  // in the cases below means the file was refused outright.
  const CatalogProduct product = product_listing(digest_of(good));

  const fs::path link_folder = make_folder(base / "link");
  // The link points to the good executable, so its content is acceptable and only the link itself
  // is at fault.
  fs::create_symlink(good, link_folder / "corvane-overlay.exe");
  fs::create_directories(base / "folder" / "corvane-overlay.exe");
  // The content is the good program's; the name differs from the product's executable name only in
  // two capital letters.
  const fs::path wrong_case = install(base / "case", "program", "Corvane-Overlay.exe");
  const fs::path mixed = install(base / "mixed", "program_mixed");
  const fs::path library = install(base / "library", "library");
  const fs::path cut_short = install(base / "short");
  ::truncate(cut_short.c_str(), 64);
  // The same program with its version data out of form: a fixed line changed in place.
  const fs::path malformed = install(base / "malformed");
  std::string bytes = read_file(malformed);
  // Both strings are 12 bytes long, so nothing behind them moves and the rest of the file keeps
  // its layout.
  bytes.replace(bytes.find("FileType=app"), 12, "FileType=exe");
  write_file(malformed, bytes, 0700);

  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"a symbolic link", link_folder / "corvane-overlay.exe"},
      {"a folder", base / "folder" / "corvane-overlay.exe"},
      {"a name in other case", wrong_case},
      {"translations naming two builds", mixed},
      {"malformed version data", malformed},
      {"a file cut short", cut_short},
      {"missing", base / "none" / "corvane-overlay.exe"},
      {"a relative path", fs::path("good/corvane-overlay.exe")},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_install_candidate(files, c.path.native(), product)) << c.name;
  // The library fixture is a valid file of a build; the image form is the managed root's check.
  EXPECT_TRUE(verify_install_candidate(files, library.native(), product));

  // The path and product are those of the good install, so the refusal has to come from what this
  // file layer reports.
  NetworkFileSystem network;
  EXPECT_FALSE(verify_install_candidate(network, good.native(), product)) << "a network file system";
  CatalogProduct renamed = product;
  // The file's name has to equal the product's executable name, even when its digest is listed.
  renamed.executable_name = "other.exe";
  EXPECT_FALSE(verify_install_candidate(files, good.native(), renamed));
}

TEST_F(InstallDiscoveryTest, BuildVersionIsTheSameInEveryTranslationThatGivesIt) {
  const std::string fixed = "FixedFileVersion=0.2.15.0\nFixedProductVersion=0.2.15.0\nFileType=app\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> version;
  };
  // A translation without a BuildVersion does not count against the others, as the third case
  // shows. A value that is present must be a valid identifier: the trailing blank is not trimmed
  // away, and an empty value gives no version.
  const Case cases[] = {
      {"two agreeing", fixed + "Translation=0409-04b0\nBuildVersion=0.2.15\nTranslation=0419-04b0\nBuildVersion=0.2.15\n",
       "0.2.15"},
      {"two disagreeing",
       fixed + "Translation=0409-04b0\nBuildVersion=0.2.15\nTranslation=0419-04b0\nBuildVersion=0.2.16\n",
       std::nullopt},
      {"only the second", fixed + "Translation=0409-04b0\nProductName=x\nTranslation=0419-04b0\nBuildVersion=1.0\n",
       "1.0"},
      {"none", fixed + "Translation=0409-04b0\nProductName=x\n", std::nullopt},
      {"not an identifier", fixed + "Translation=0409-04b0\nBuildVersion=0.2.15 \n", std::nullopt},
      {"empty", fixed + "Translation=0409-04b0\nBuildVersion=\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = parse_version_text(c.text);
    // The text parses in each case, so a missing version below is the decision of build_version_of
    // and not a parse failure.
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(build_version_of(*info), c.version) << c.name;
  }
}

TEST_F(InstallDiscoveryTest, AReplacedFileIsNoLongerTheVerifiedOne) {
  const fs::path exe = install(base / "app");
  auto found = verify_install_candidate(files, exe.native(), product_listing(digest_of(exe)));
  ASSERT_TRUE(found && found->verified);
  // A copy with identical content is another file.
  const fs::path copy = install(base / "copy");
  // The path and the digest stay the same and only the file identity changes. The old file lives
  // on through the held descriptor, so its inode number cannot be reused meanwhile.
  fs::rename(copy, exe);
  EXPECT_TRUE(executable_matches_identity(files, *found->verified, exe.native()));
  fs::remove(exe);
  // A path that leads nowhere gives the same answer as one that leads to another file.
  EXPECT_TRUE(executable_matches_identity(files, *found->verified, exe.native()));
}

// The stored install location as the installer writes it: UTF-16LE, normally with a terminator.
storage::KeyValue location_value(std::u16string text, storage::KeyValueType type = storage::KeyValueType::Sz,
                                 bool terminated = true) {
  if (terminated) text.push_back(u'\0');
  storage::KeyValue value{type, {}};
  for (char16_t unit : text) {
    // The low byte goes first, so the letter U+00E9 is stored as E9 00. With its terminator "/opt"
    // is 5 units, or 10 bytes.
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return value;
}

TEST_F(InstallDiscoveryTest, TheStoredInstallLocationNamesTheExecutable) {
  using Answer = Result<storage::KeyValue, storage::KeyStoreError>;
  // Wraps a fixed answer as the lookup that find_registered_install calls. The inner lambda keeps
  // its own copy, since the outer parameter is gone by then.
  const auto lookup_of = [](Answer answer) { return [answer] { return answer; }; };

  // Through the launcher's key store, under the installer's key and value names.
  storage::KeyStore store(files, clock, home.config());
  ASSERT_TRUE(store.write_value(kUninstallKey, kInstallLocationValue, location_value(u"/opt/Corvane\u00e9/")));
  const auto stored = find_registered_install([&] { return store.read_value(kUninstallKey, kInstallLocationValue); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "/opt/Corvane\xC3\xA9/corvane-overlay.exe") << "one trailing separator is the same folder";

  EXPECT_EQ(find_registered_install(lookup_of(location_value(u"/opt"))).value(), "/opt/corvane-overlay.exe");
  // Here the trailing separator is the root itself, and the result must not start with two
  // slashes.
  EXPECT_EQ(find_registered_install(lookup_of(location_value(u"/"))).value(), "/corvane-overlay.exe");
  // A missing value is a successful answer without a path, as when nothing is installed; a failed
  // lookup is an error of its own.
  EXPECT_EQ(find_registered_install(lookup_of(unexpected(storage::KeyStoreError::NotFound))).value(), std::nullopt);
  EXPECT_EQ(find_registered_install(lookup_of(unexpected(storage::KeyStoreError::Failed))).error(), CatalogError::Io);

  storage::KeyValue odd = location_value(u"/opt");
  odd.data.push_back(0);
  // The inner NUL case gives its length of 5, because a string built from the bare pointer would
  // end at the NUL. The last case is 32,768 units plus the terminator, 65,538 bytes, which is two
  // more than 64 KiB.
  const std::pair<const char*, storage::KeyValue> refused[] = {
      {"expand_sz", location_value(u"/opt", storage::KeyValueType::ExpandSz)},
      {"binary", location_value(u"/opt", storage::KeyValueType::Binary)},
      {"odd size", odd},
      {"no terminator", location_value(u"/opt", storage::KeyValueType::Sz, false)},
      {"inner NUL", location_value(std::u16string(u"/o\0pt", 5))},
      {"only a terminator", location_value(u"")},
      {"relative", location_value(u"opt")},
      {"a dot-dot component", location_value(u"/opt/../x")},
      {"a doubled separator", location_value(u"/opt//x")},
      {"a lone surrogate", location_value(std::u16string{u'/', char16_t{0xD800}, u'x'})},
      {"over 64 KiB", location_value(u"/" + std::u16string(32'767, u'a'))},
  };
  for (const auto& [name, value] : refused)
    EXPECT_EQ(find_registered_install(lookup_of(value)).error(), CatalogError::Mismatch) << name;
}

}  // namespace
}  // namespace zel::catalog

/*
 * Runs the login autostart entry, the overlay autostart flag and the key store beneath that flag
 * against real files in a temporary home. An executable path becomes a quoted command line, the
 * command line becomes an escaped Exec value in a desktop entry, and a query reads the entry back
 * and compares it with that line. The flag takes a separate route, as a typed value that one test
 * writes through its own key store and reads through the settings. Both sides must therefore
 * resolve to the same config folder. The fixture's file tests also edit entries directly, to
 * imitate changes made outside the launcher.
 */
#include "process/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "process/desktop_entry.h"
#include "storage/key_store.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::process {
namespace {

using storage::KeyStore;
using storage::KeyStoreError;
using storage::KeyValue;
using storage::KeyValueType;
using testing::read_file;

// Replaces whatever the file held, so a loop can call it repeatedly on one path. The stream is a
// temporary that closes at the end of the statement, so the text is in the file before the next
// query reads it.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class AutostartTest : public ::testing::Test {
 protected:
  // Looks up config_home() at the call, while home_ is alive, and the tests need it to name the
  // same folder as home_.config(). Passing nullopt stands for an executable path that is not
  // known.
  AutostartSettings settings_for(std::optional<std::string> executable) {
    return AutostartSettings(os::LinuxFileSystem::instance(), SystemClock::instance(), config_home(), executable);
  }
  std::filesystem::path entry() const { return home_.config() / "autostart" / "zel-launcher.desktop"; }

  // GoogleTest builds a new fixture for each test, so no test finds an entry or key left by
  // another.
  testing::TempHome home_;
};

TEST(DesktopEntryTest, ExecValueEscapesThePathAndReadsBack) {
  struct Case {
    std::string_view path;
    std::string_view exec;
  };
  // Two layers of escaping stack up. Quoting the argument turns one backslash into two, and
  // storing it as a desktop entry string doubles both, giving four. A dollar sign or backtick
  // gains one backslash from quoting, which the string layer doubles to two. A percent sign is
  // doubled because a single one starts a field code, and a tab is touched only by the string
  // layer, becoming \t.
  const Case cases[] = {
      {"/opt/zel/zel-launcher", R"("/opt/zel/zel-launcher")"},
      {"/opt/my apps/zel", R"("/opt/my apps/zel")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/100%/zel", R"("/opt/100%%/zel")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
  };
  for (const Case& c : cases) {
    // The command line is the bare path between quotes with nothing escaped; escaping exists only
    // in the Exec value.
    const std::string line = "\"" + std::string(c.path) + "\"";
    EXPECT_EQ(exec_value_of(line), c.exec) << c.path;
    EXPECT_EQ(command_line_of(c.exec), line) << c.path;
  }
}

TEST(DesktopEntryTest, ValuesThatNoQuotedPathProducesDoNotReadAsOne) {
  EXPECT_EQ(command_line_of(R"("/opt/a\q")"), std::nullopt);       // an escape strings do not have
  EXPECT_EQ(command_line_of(R"("/opt/a\\q")"), std::nullopt);      // an escape quoted arguments do not have
  EXPECT_EQ(command_line_of(R"("/opt/a" "b")"), std::nullopt);     // two arguments
  EXPECT_EQ(command_line_of("/opt/zel %u"), "/opt/zel %u");        // unquoted: kept, never equal to ours
}

TEST_F(AutostartTest, PathsAnEntryCannotCarryHaveNoCommandLine) {
  // The explicit length of 10 keeps the embedded NUL and the x after it. Without it the string
  // would end at "/opt/nul", an acceptable path, and the case would test nothing.
  const std::optional<std::string> refused[] = {
      std::nullopt,       "",         "relative/zel",     "/opt/\"quoted\"", std::string("/opt/nul\0x", 10),
      "/opt/key=value",   "/opt/a\nb", "/opt/a\rb",         "/opt/\xff\xfe",
  };
  for (const auto& path : refused) EXPECT_EQ(settings_for(path).autostart_command_line(), std::nullopt);
  EXPECT_EQ(settings_for("/opt/zel launcher/zel").autostart_command_line(), "\"/opt/zel launcher/zel\"");
}

TEST_F(AutostartTest, EnablingWritesTheEntryThatReadsAsOn) {
  auto settings = settings_for(R"(/opt/my $apps/zel\launcher)");
  const auto line = settings.autostart_command_line();
  ASSERT_TRUE(line);
  // A missing entry is a definite Off, not Unavailable.
  EXPECT_EQ(settings.query_autostart(*line), AutostartState::Off);

  ASSERT_TRUE(settings.write_run_entry(*line));
  // The path's single backslash appears in the file as four, and the one before the dollar sign as
  // two; the C++ literal doubles them once more.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Zel Launcher\nExec=\"/opt/my \\\\$apps/zel\\\\\\\\launcher\"\n");
  EXPECT_EQ(settings.query_autostart(*line), AutostartState::On);

  ASSERT_TRUE(settings.delete_run_entry());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(settings.query_autostart(*line), AutostartState::Off);
  // Deleting is idempotent: with no file left, both calls still report success.
  EXPECT_TRUE(settings.delete_run_entry());
  EXPECT_TRUE(settings.delete_startup_entry());
}

TEST_F(AutostartTest, EntriesTheSessionSkipsOrThatStartSomethingElseReadAsOff) {
  auto settings = settings_for("/opt/zel");
  const std::string line = *settings.autostart_command_line();
  struct Case {
    std::string_view text;
    AutostartState state;
  };
  // The query compares whole command lines, so the unquoted /opt/zel reads as Off although it
  // would start the same program. Keys count only inside the [Desktop Entry] group, which is why
  // Hidden=true under [Extra] changes nothing, and spaces around the equals sign are ignored.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\nHidden=true\n", AutostartState::Off},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\nX-GNOME-Autostart-enabled=false\n", AutostartState::Off},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\nHidden=false\n", AutostartState::On},
      {"[Desktop Entry]\nType=Application\nExec=\"/other/copy/zel\"\n", AutostartState::Off},
      {"[Desktop Entry]\nType=Application\nExec=/opt/zel\n", AutostartState::Off},
      {"[Desktop Entry]\nType=Link\nExec=\"/opt/zel\"\n", AutostartState::Off},
      {"[Other Group]\nType=Application\nExec=\"/opt/zel\"\n", AutostartState::Off},
      {"[Desktop Entry]\nType = Application\nExec = \"/opt/zel\"\n[Extra]\nHidden=true\n", AutostartState::On},
  };
  for (const Case& c : cases) {
    write_text(entry(), c.text);
    EXPECT_EQ(settings.query_autostart(line), c.state) << c.text;
  }

  // The file has to go first, since a directory cannot take a name that is in use. An entry that
  // exists but cannot be read as a file is reported apart from Off.
  std::filesystem::remove(entry());
  std::filesystem::create_directories(entry());
  EXPECT_EQ(settings.query_autostart(line), AutostartState::Unavailable);
}

// Dotfile managers keep the desktop's folders as links; only the launcher's entry itself must not be one.
TEST_F(AutostartTest, AnAutostartFolderKeptAsALinkIsUsedButALinkedEntryIsNot) {
  const std::filesystem::path dotfiles = home_.root() / "dotfiles" / "autostart";
  std::filesystem::create_directories(dotfiles);
  // Creating a link does not create its parent folders, so the config folder must exist
  // beforehand.
  std::filesystem::create_directories(home_.config());
  std::filesystem::create_directory_symlink(dotfiles, home_.config() / "autostart");
  auto settings = settings_for("/opt/zel");
  const std::string line = *settings.autostart_command_line();

  EXPECT_EQ(settings.query_autostart(line), AutostartState::Off);
  ASSERT_TRUE(settings.write_run_entry(line));
  // Looking through the real folder shows that the write followed the folder link, and the next
  // check that it did not replace that link.
  EXPECT_TRUE(std::filesystem::is_regular_file(dotfiles / "zel-launcher.desktop"));
  EXPECT_TRUE(std::filesystem::is_symlink(home_.config() / "autostart"));
  EXPECT_EQ(settings.query_autostart(line), AutostartState::On);

  write_text(dotfiles / "zel-launcher.desktop", "[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\nHidden=true\n");
  // Clears the Hidden key and leaves the entry in place, so the state turns On; delete_run_entry
  // below removes the file itself.
  ASSERT_TRUE(settings.delete_startup_entry());
  EXPECT_EQ(settings.query_autostart(line), AutostartState::On);
  ASSERT_TRUE(settings.delete_run_entry());
  EXPECT_FALSE(std::filesystem::exists(dotfiles / "zel-launcher.desktop"));

  // The entry as a link to a file elsewhere is not read through, and writing replaces the link.
  const std::filesystem::path elsewhere = home_.root() / "elsewhere.desktop";
  write_text(elsewhere, "[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\n");
  std::filesystem::create_symlink(elsewhere, dotfiles / "zel-launcher.desktop");
  EXPECT_EQ(settings.query_autostart(line), AutostartState::Unavailable);
  ASSERT_TRUE(settings.write_run_entry(line));
  EXPECT_FALSE(std::filesystem::is_symlink(dotfiles / "zel-launcher.desktop"));
  // A written entry carries a Name line that this text lacks, so writing through the link would
  // show up here.
  EXPECT_EQ(read_file(elsewhere), "[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\n");
}

TEST_F(AutostartTest, RemovingTheSkipKeysKeepsTheRestOfTheEntry) {
  auto settings = settings_for("/opt/zel");
  write_text(entry(),
             "# mine\n[Desktop Entry]\nType=Application\nHidden=true\nExec=\"/opt/zel\"\n"
             "X-GNOME-Autostart-enabled=false\nComment=kept\n");
  EXPECT_EQ(settings.startup_entry_disabled(), SwitchedOff::Yes);
  ASSERT_TRUE(settings.delete_startup_entry());
  // Just the two skip keys are gone; the leading comment, the unrelated key and the order of lines
  // survive.
  EXPECT_EQ(read_file(entry()), "# mine\n[Desktop Entry]\nType=Application\nExec=\"/opt/zel\"\nComment=kept\n");
  EXPECT_EQ(settings.query_autostart("\"/opt/zel\""), AutostartState::On);
}

TEST_F(AutostartTest, OverlayAutostartReadsOnlyZeroOrOneOfTheRightWidth) {
  auto settings = settings_for("/opt/zel");
  EXPECT_EQ(settings.read_dota_autostart(), DotaAutostart::Off);  // no key yet

  // Opened on the same config folder as the settings, so values written here are what
  // read_dota_autostart sees.
  KeyStore keys(os::LinuxFileSystem::instance(), SystemClock::instance(), home_.config());
  ASSERT_TRUE(keys.write_value(kLauncherSettingsKey, "Other", {KeyValueType::Sz, {'x', 0}}));
  EXPECT_EQ(settings.read_dota_autostart(), DotaAutostart::Off);  // key without the value

  struct Case {
    KeyValue value;
    DotaAutostart read;
  };
  // Numbers are little-endian and the byte count must match the type, 4 for Dword and 8 for Qword.
  // Checking only the low 32 bits would take 2^32 + 1 for 1 and answer On.
  const Case cases[] = {
      {{KeyValueType::Dword, {0, 0, 0, 0}}, DotaAutostart::Off},
      {{KeyValueType::Dword, {1, 0, 0, 0}}, DotaAutostart::On},
      {{KeyValueType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}}, DotaAutostart::On},
      {{KeyValueType::Qword, {0, 0, 0, 0, 0, 0, 0, 0}}, DotaAutostart::Off},
      {{KeyValueType::Dword, {2, 0, 0, 0}}, DotaAutostart::Error},
      {{KeyValueType::Qword, {1, 0, 0, 0, 1, 0, 0, 0}}, DotaAutostart::Error},  // 2^32 + 1
      {{KeyValueType::Dword, {1, 0, 0}}, DotaAutostart::Error},
      {{KeyValueType::Qword, {1, 0, 0, 0}}, DotaAutostart::Error},
      {{KeyValueType::Binary, {1, 0, 0, 0}}, DotaAutostart::Error},
      {{KeyValueType::Sz, {'1', 0}}, DotaAutostart::Error},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(keys.write_value(kLauncherSettingsKey, kDotaAutostartValue, c.value));
    EXPECT_EQ(settings.read_dota_autostart(), c.read) << static_cast<int>(c.value.type);
  }

  // The last case left a string under this name, so the write has to replace the type as well as
  // the data, without disturbing the neighbouring value.
  ASSERT_TRUE(settings.write_dota_autostart(true));
  EXPECT_EQ(keys.read_value(kLauncherSettingsKey, kDotaAutostartValue),
            (KeyValue{KeyValueType::Dword, {1, 0, 0, 0}}));
  EXPECT_EQ(keys.read_value(kLauncherSettingsKey, "Other"), (KeyValue{KeyValueType::Sz, {'x', 0}}));
}

TEST_F(AutostartTest, KeyStoreTellsMissingFromDamaged) {
  KeyStore keys(os::LinuxFileSystem::instance(), SystemClock::instance(), home_.config());
  EXPECT_EQ(keys.read_value("Software\\Zel\\Launcher", "A").error(), KeyStoreError::NotFound);
  EXPECT_EQ(keys.delete_value("Software\\Zel\\Launcher", "A").error(), KeyStoreError::NotFound);

  ASSERT_TRUE(keys.write_value("Software\\Zel\\Launcher", "A", {KeyValueType::Dword, {1, 0, 0, 0}}));
  // A key is one flat file, not nested folders: each backslash in its name is percent-encoded as
  // %5C.
  const auto file = home_.config() / "zel-launcher/registry" / KeyStore::file_name_of("Software\\Zel\\Launcher");
  EXPECT_EQ(file.filename(), "Software%5CZel%5CLauncher");
  EXPECT_EQ(keys.delete_value("Software\\Zel\\Launcher", "B").error(), KeyStoreError::NotFound);
  ASSERT_TRUE(keys.delete_value("Software\\Zel\\Launcher", "A"));
  EXPECT_EQ(keys.read_value("Software\\Zel\\Launcher", "A").error(), KeyStoreError::NotFound);

  // A truncated value is damage, not absence.
  ASSERT_TRUE(keys.write_value("Software\\Zel\\Launcher", "A", {KeyValueType::Dword, {1, 0, 0, 0}}));
  // Cutting a single byte off the end is enough for the read to answer Failed, so a caller cannot
  // mistake a damaged setting for one that was never set.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
  EXPECT_EQ(keys.read_value("Software\\Zel\\Launcher", "A").error(), KeyStoreError::Failed);

  // Without a config folder the store cannot know whether the value exists, so it answers Failed,
  // not NotFound.
  KeyStore nowhere(os::LinuxFileSystem::instance(), SystemClock::instance(), std::nullopt);
  EXPECT_EQ(nowhere.read_value("Software\\Zel\\Launcher", "A").error(), KeyStoreError::Failed);
}

}  // namespace
}  // namespace zel::process

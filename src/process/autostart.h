// Start at login and overlay autostart, the two user settings kept outside the launcher's
// data: the login entry is the desktop session's autostart entry
// "<config>/autostart/zel-launcher.desktop", and overlay autostart a dword in the typed
// key store. The lifecycle service reads both once at creation; the settings commands
// change them. Not synchronised: the commands that write run on the window thread, and
// the lifecycle service holds its state lock around the overlay-autostart write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "os/file_system.h"
#include "storage/key_store.h"

namespace zel::process {

// What the start-at-login entry says once it has been read and compared.
enum class AutostartState { On, Off, Unavailable };

// The launcher's own entry, as far as it can be read.
struct RunEntry {
  enum class Kind { Text, Absent, OtherType, Error };
  Kind kind = Kind::Absent;
  std::string text;  // the command line, for Text
};

enum class SwitchedOff { Yes, No, Error };

enum class DotaAutostart { On, Off, Error };

inline constexpr std::string_view kAutostartEntryName = "zel-launcher.desktop";
inline constexpr std::string_view kLauncherSettingsKey = "Software\\Zel\\Launcher";
inline constexpr std::string_view kDotaAutostartValue = "DotaOverlayAutostart";

class AutostartSettings {
 public:
  // `config` is the user's configuration folder and `executable` the path of the running
  // program; either may be unknown, and then the settings that need it are unavailable.
  AutostartSettings(os::FileSystem& fs, const Clock& clock, std::optional<std::filesystem::path> config,
                    std::optional<std::string> executable);

  // The user's configuration folder and this process's executable.
  static AutostartSettings for_current_process(os::FileSystem& fs, const Clock& clock);

  // The executable's path in double quotes, or none when the path is unknown, not
  // absolute, empty, not UTF-8, or holds a double quote, NUL, '=', line feed or carriage
  // return (none of which an autostart entry can carry).
  std::optional<std::string> autostart_command_line() const;

  // On only when the entry holds exactly `expected` and the session was not told to skip
  // it; an entry that cannot be read makes the state unavailable.
  AutostartState query_autostart(std::string_view expected) const;

  RunEntry read_run_entry() const;
  bool write_run_entry(std::string_view command_line);
  bool delete_run_entry();
  SwitchedOff startup_entry_disabled() const;
  // Removes the keys by which a session was told to skip the entry.
  bool delete_startup_entry();

  // Off when the key or the value is missing; 0 or 1 from a dword, or a qword below 2^32;
  // anything else is an error.
  DotaAutostart read_dota_autostart() const;
  bool write_dota_autostart(bool enabled);

  std::optional<std::filesystem::path> entry_path() const;

 private:
  // The entry's text; none when it does not exist, an error when it cannot be read.
  Result<std::optional<std::string>, bool> read_entry_text() const;
  // Replaces the entry with `text`, making the autostart folder when it is missing.
  bool write_entry_text(std::string_view text);

  os::FileSystem& fs_;
  const Clock& clock_;
  std::optional<std::filesystem::path> config_;
  std::optional<std::string> executable_;
  storage::KeyStore keys_;
};

}  // namespace zel::process

/*
 * Keeps start at login as a desktop entry file and the overlay setting as a number in the key
 * store. Reads of the entry's text go through read_entry_text, which keeps "no entry" apart from
 * "cannot be read", and writes go through write_entry_text, which replaces the whole file. The
 * command and the keys that switch the entry off live in that one file, so query_autostart checks
 * both before it reports On. Without a configuration folder the entry cannot be read, written or
 * deleted.
 */
#include "process/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>

#include "core/utf8.h"
#include "os/file_access.h"
#include "os/file_entries.h"
#include "process/config_home.h"
#include "process/desktop_entry.h"
#include "storage/atomic_file.h"

namespace zel::process {
namespace {

// An autostart entry is a few lines; a larger file is not ours.
constexpr std::size_t kEntryCap = 65536;

std::optional<std::string> running_executable() {
  auto path = os::running_executable_path();
  if (!path || path->empty()) return std::nullopt;
  return std::move(*path).native();
}

constexpr const char* kAutostartFolderName = "autostart";
// The autostart folder and the configuration folder above it belong to the desktop session,
// not to the launcher: a dotfile manager often keeps them as links, so they are opened
// following links. Only the entry inside is the launcher's own and opened without following.
constexpr int kFollowingFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The autostart folder opened; with `create`, a missing one (and a missing configuration folder)
// is made first. ENOENT when it is missing and not to be made.
os::SysResult<os::UniqueFd> open_autostart_folder(os::FileSystem& fs, const std::filesystem::path& config,
                                                  bool create) {
  // The usual case needs just this one open. Any failure other than ENOENT is returned as it is,
  // even with `create`, so a folder that exists but cannot be opened is not taken for a missing
  // one.
  auto opened = fs.openat(AT_FDCWD, (config / kAutostartFolderName).c_str(), kFollowingFolder, 0);
  if (opened || !create || opened.error().code != ENOENT) return opened;
  auto parent = fs.openat(AT_FDCWD, config.c_str(), kFollowingFolder, 0);
  if (!parent && parent.error().code == ENOENT) parent = os::open_or_create_folder(fs, config, 0700);
  if (!parent) return unexpected(parent.error());
  auto made = fs.mkdirat(parent->get(), kAutostartFolderName, 0700);
  // EEXIST means the name appeared after the first open, or is a link whose target is missing. The
  // last openat decides: it succeeds for the former and fails with ENOENT for the latter.
  if (!made && made.error().code != EEXIST) return unexpected(made.error());
  if (made) ZEL_TRY(os::sync_new_entry(fs, parent->get()));
  return fs.openat(parent->get(), kAutostartFolderName, kFollowingFolder, 0);
}

}  // namespace

// `config` is copied into config_ rather than moved, because keys_ is initialised from the same
// parameter afterwards. `fs` and `clock` are held by reference and must outlive this object.
AutostartSettings::AutostartSettings(os::FileSystem& fs, const Clock& clock, std::optional<std::filesystem::path> config,
                                     std::optional<std::string> executable)
    : fs_(fs),
      clock_(clock),
      config_(config),
      executable_(std::move(executable)),
      keys_(fs, clock, config) {}

AutostartSettings AutostartSettings::for_current_process(os::FileSystem& fs, const Clock& clock) {
  return AutostartSettings(fs, clock, config_home(), running_executable());
}

std::optional<std::filesystem::path> AutostartSettings::entry_path() const {
  if (!config_) return std::nullopt;
  return *config_ / kAutostartFolderName / kAutostartEntryName;
}

std::optional<std::string> AutostartSettings::autostart_command_line() const {
  if (!executable_ || executable_->empty() || executable_->front() != '/' || !is_valid_utf8(*executable_))
    return std::nullopt;
  // The path stays unescaped here. Escaping is done by exec_value_of when the entry is written and
  // undone by command_line_of when it is read, so the text read back can be compared with this
  // string directly.
  const std::string line = "\"" + *executable_ + "\"";
  // The entry's own rules decide which paths a command line can carry.
  if (!exec_value_of(line)) return std::nullopt;
  return line;
}

Result<std::optional<std::string>, bool> AutostartSettings::read_entry_text() const {
  if (!config_) return unexpected(false);
  auto folder = open_autostart_folder(fs_, *config_, false);
  if (!folder) {
    if (folder.error().code == ENOENT) return std::optional<std::string>();
    return unexpected(false);
  }
  const std::string name(kAutostartEntryName);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before the file type can
  // be checked. A link in place of the entry fails with an error other than ENOENT and so counts
  // as unreadable, not as absent.
  auto fd = fs_.openat(folder->get(), name.c_str(), O_RDONLY | os::kNoFollow | O_NONBLOCK, 0);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<std::string>();
    return unexpected(false);
  }
  const auto st = fs_.fstat(fd->get());
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // below, even if the name is replaced meanwhile.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > kEntryCap) return unexpected(false);
  // One byte more than the cap, so that a file that grew after fstat is noticed: 65536 bytes read
  // are accepted, 65537 are refused.
  std::string text(kEntryCap + 1, '\0');
  const auto read = os::read_full(fs_, fd->get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!read || *read > kEntryCap) return unexpected(false);
  text.resize(*read);
  return std::optional<std::string>(std::move(text));
}

RunEntry AutostartSettings::read_run_entry() const {
  const auto text = read_entry_text();
  if (!text) return {RunEntry::Kind::Error};
  if (!*text) return {RunEntry::Kind::Absent};
  if (!is_valid_utf8(**text)) return {RunEntry::Kind::Error};
  // An entry of another kind, or one without a command, is not a launcher entry.
  const auto exec = desktop_entry_value(**text, "Exec");
  // A missing Type compares unequal to "Application", so such an entry is OtherType as well.
  if (desktop_entry_value(**text, "Type") != "Application" || !exec) return {RunEntry::Kind::OtherType};
  auto line = command_line_of(*exec);
  if (!line) return {RunEntry::Kind::OtherType};
  return {RunEntry::Kind::Text, std::move(*line)};
}

bool AutostartSettings::write_entry_text(std::string_view text) {
  if (!config_) return false;
  auto folder = open_autostart_folder(fs_, *config_, true);
  return folder && storage::write_file_atomic_at(fs_, clock_, folder->get(), kAutostartEntryName, os::bytes_of(text));
}

bool AutostartSettings::write_run_entry(std::string_view command_line) {
  // Converted before any file is touched, so a command line that the entry cannot carry leaves the
  // old entry in place. On success the whole text is new, which also drops a Hidden or
  // X-GNOME-Autostart-enabled key from the old one.
  const auto exec = exec_value_of(command_line);
  if (!exec) return false;
  return write_entry_text("[Desktop Entry]\nType=Application\nName=Zel Launcher\nExec=" + *exec + "\n");
}

bool AutostartSettings::delete_run_entry() {
  if (!config_) return false;
  auto folder = open_autostart_folder(fs_, *config_, false);
  // A missing folder or entry counts as deleted, so repeating the call succeeds.
  if (!folder) return folder.error().code == ENOENT;
  const std::string name(kAutostartEntryName);
  const auto removed = fs_.unlinkat(folder->get(), name.c_str(), 0);
  return removed || removed.error().code == ENOENT;
}

SwitchedOff AutostartSettings::startup_entry_disabled() const {
  const auto text = read_entry_text();
  if (!text) return SwitchedOff::Error;
  if (!*text) return SwitchedOff::No;
  return desktop_entry_switched_off(**text) ? SwitchedOff::Yes : SwitchedOff::No;
}

bool AutostartSettings::delete_startup_entry() {
  const auto text = read_entry_text();
  if (!text) return false;
  if (!*text) return true;
  const std::string kept = without_switch_off_keys(**text);
  // Equal text needs no write. Text without a final line feed gets one from
  // without_switch_off_keys, so it differs and is written even when neither key was present.
  if (kept == **text) return true;
  return write_entry_text(kept);
}

AutostartState AutostartSettings::query_autostart(std::string_view expected) const {
  const RunEntry entry = read_run_entry();
  switch (entry.kind) {
    case RunEntry::Kind::Error:
      return AutostartState::Unavailable;
    case RunEntry::Kind::Absent:
    case RunEntry::Kind::OtherType:
      return AutostartState::Off;
    case RunEntry::Kind::Text:
      break;
  }
  // An entry for another command line, such as an executable at a different path, is Off rather
  // than an error.
  if (entry.text != expected) return AutostartState::Off;
  // This reads the file again, so a read error can still turn up here after the command has
  // matched.
  switch (startup_entry_disabled()) {
    case SwitchedOff::Error:
      return AutostartState::Unavailable;
    case SwitchedOff::Yes:
      return AutostartState::Off;
    case SwitchedOff::No:
      break;
  }
  return AutostartState::On;
}

DotaAutostart AutostartSettings::read_dota_autostart() const {
  const auto value = keys_.read_value(kLauncherSettingsKey, kDotaAutostartValue);
  // A setting that was never written reads as Off; any other store failure stays an error.
  if (!value) return value.error() == storage::KeyStoreError::NotFound ? DotaAutostart::Off : DotaAutostart::Error;
  const std::size_t width = value->type == storage::KeyValueType::Dword   ? 4
                            : value->type == storage::KeyValueType::Qword ? 8
                                                                           : 0;
  // Types other than the two integers have width 0 and are refused, as is data whose length does
  // not fit its type.
  if (width == 0 || value->data.size() != width) return DotaAutostart::Error;
  std::uint64_t number = 0;
  // Little-endian, built from the last byte down: 1,0,0,0 gives 1 (On), while 0,1,0,0 gives 256
  // and ends as Error.
  for (std::size_t i = width; i > 0; --i) number = (number << 8) | value->data[i - 1];
  if (number == 0) return DotaAutostart::Off;
  if (number == 1) return DotaAutostart::On;
  return DotaAutostart::Error;
}

bool AutostartSettings::write_dota_autostart(bool enabled) {
  // Lowest byte first, the order in which read_dota_autostart puts the number together.
  const storage::KeyValue value{storage::KeyValueType::Dword, {static_cast<std::uint8_t>(enabled ? 1 : 0), 0, 0, 0}};
  return keys_.write_value(kLauncherSettingsKey, kDotaAutostartValue, value).has_value();
}

}  // namespace zel::process

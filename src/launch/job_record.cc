/*
 * Keeps one small JSON file per launcher that names the processes and cgroups of its live jobs,
 * and uses the files of dead launchers to clean up. While a launcher runs, the listener from
 * overlay_job_recorder rewrites its file, or removes it, each time it is told what the jobs hold.
 * At a later start, end_overlay_jobs_left_behind sorts the folder's files into those to drop,
 * those to leave and those to act on, and ends processes only after all have been read. The boot
 * id and the owner's pid with its start time tie the two halves together.
 */
#include "launch/job_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <mutex>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "os/file_entries.h"
#include "os/file_system.h"
#include "os/processes.h"
#include "storage/atomic_file.h"

namespace zel::launch {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordPrefix = "overlay-job.v1.";
constexpr std::string_view kRecordSuffix = ".json";
// Well above what 4,096 remembered processes take.
constexpr std::uint64_t kRecordCap = 256 * 1024;
// The kernel's largest pid.
constexpr pid_t kMaxPid = 1 << 22;
constexpr auto kEndWait = 2s;
// The kernel's longest path.
constexpr std::size_t kMaxCgroupPath = 4096;

records::RecordError invalid(std::string_view what) {
  return records::RecordError{records::RecordErrorKind::InvalidValue, std::string(what)};
}

// Takes the start time from this process's own /proc entry, since a pid can be reused and would
// not identify the launcher alone. With no entry the recorder writes no record.
std::optional<os::ProcessIdentity> identity_of_self() {
  std::string buffer;
  const auto entry = os::read_process_entry(os::kProcRoot, ::getpid(), buffer);
  if (!entry) return std::nullopt;
  return os::ProcessIdentity{entry->pid, entry->start_time};
}

bool is_record_name(std::string_view name) {
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return false;
  // For "overlay-job.v1.4321.json" this leaves "4321". In "overlay-job.v1.json" prefix and suffix
  // share a dot, so the unsigned length wraps and the rest of the name, "json", is taken; the
  // digit test then refuses it.
  const std::string_view digits = name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
  return !digits.empty() && digits.size() <= 10 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// The record names in the folder; a folder that cannot be listed has none to offer.
std::vector<std::string> record_names(int folder) {
  std::vector<std::string> names;
  auto listed = os::LinuxFileSystem::instance().list_names(folder, std::numeric_limits<std::size_t>::max() - 1);
  if (!listed) return names;
  for (std::string& name : *listed)
    if (is_record_name(name)) names.push_back(std::move(name));
  return names;
}

void remove_record(int folder, const std::string& name) {
  (void)os::LinuxFileSystem::instance().unlinkat(folder, name.c_str(), 0);
}

}  // namespace

records::RecordResult<void> check_record_version(const std::uint8_t& version) {
  if (version != 1) return unexpected(invalid("schema version 1"));
  return {};
}

// The upper bound is inclusive. Zero and negative values are refused because signal calls read
// them as process groups, not as one process.
records::RecordResult<void> check_remembered_process(const os::ProcessIdentity& process) {
  if (process.pid <= 0 || process.pid > kMaxPid) return unexpected(invalid("pid out of range"));
  return {};
}

records::RecordResult<void> check_boot_id(const std::string& boot_id) {
  if (boot_id.size() != 36) return unexpected(invalid("boot id of 36 characters"));
  return {};
}

// The limit is the one the recorder cuts its list to, so a full list of 4,096 still passes. The
// first bad member fails the whole list.
records::RecordResult<void> check_remembered_members(const std::vector<os::ProcessIdentity>& members) {
  if (members.size() > kMaxRememberedProcesses) return unexpected(invalid("too many remembered processes"));
  for (const os::ProcessIdentity& member : members) ZEL_TRY(check_remembered_process(member));
  return {};
}

// An absent list is valid, and so is an empty one; a single relative or overlong path fails the
// whole list.
records::RecordResult<void> check_remembered_cgroups(const std::optional<std::vector<std::string>>& cgroups) {
  if (!cgroups) return {};
  if (cgroups->size() > kMaxRememberedProcesses) return unexpected(invalid("too many remembered cgroups"));
  for (const std::string& path : *cgroups)
    if (!path.starts_with("/") || path.size() > kMaxCgroupPath) return unexpected(invalid("cgroup path"));
  return {};
}

std::string overlay_job_record_name(pid_t launcher) {
  return std::string(kRecordPrefix) + std::to_string(launcher) + std::string(kRecordSuffix);
}

std::string current_boot_id() {
  auto text = os::read_file_head(os::LinuxFileSystem::instance(), "/proc/sys/kernel/random/boot_id", 64);
  if (!text) return {};
  // The kernel ends the id with a newline; without one, find gives npos and the whole text is kept
  // for the length test.
  std::string id = text->substr(0, text->find('\n'));
  if (id.size() != 36) return {};
  return id;
}

os::JobMembersListener overlay_job_recorder(os::UniqueFd folder) {
  struct Recorder {
    os::UniqueFd folder;
    std::string name = overlay_job_record_name(::getpid());
    std::string boot_id = current_boot_id();
    std::optional<os::ProcessIdentity> owner = identity_of_self();
  };
  // Name, boot id and owner are read once, here, so the listener must be made in the launcher it
  // describes. Copies of the listener share this one state and its descriptor.
  auto recorder = std::make_shared<Recorder>(Recorder{std::move(folder)});
  return [recorder](const os::JobsHeld& held) {
    // Comes before the identity test, so the file is removed even when this launcher could not
    // identify itself.
    if (held.empty()) return remove_record(recorder->folder.get(), recorder->name);
    // A record without these could not be matched to a boot or a launcher later, so none is
    // written.
    if (recorder->boot_id.empty() || !recorder->owner) return;
    const auto& members = held.processes;
    // With 5,000 processes the first 4,096 are kept; with 10, all 10.
    const auto kept = static_cast<std::ptrdiff_t>(std::min(members.size(), kMaxRememberedProcesses));
    OverlayJobRecord record{1, recorder->boot_id, *recorder->owner, {members.begin(), members.begin() + kept}, {}};
    if (!held.cgroups.empty()) record.cgroups = held.cgroups;
    auto text = records::write_json_text(record);
    if (!text) return;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (auto written = storage::write_file_atomic_at(os::LinuxFileSystem::instance(), SystemClock::instance(),
                                                     recorder->folder.get(), recorder->name, bytes);
        !written) {
      std::fputs("zel-launcher: the overlay's processes cannot be remembered for the next start\n", stderr);
    }
  };
}

void end_overlay_jobs_left_behind(int folder) {
  const std::string boot_id = current_boot_id();
  std::vector<os::ProcessIdentity> left;
  std::vector<std::pair<std::string, pid_t>> cgroups_left;
  for (const std::string& name : record_names(folder)) {
    auto bytes = storage::read_owner_only_file_at(os::LinuxFileSystem::instance(), folder, name, kRecordCap);
    if (!bytes || !*bytes) {
      // Gone meanwhile (another start took it), or nothing to trust: a damaged, oversized,
      // linked or foreign entry is dropped, never followed.
      if (!bytes) remove_record(folder, name);
      continue;
    }
    auto record = records::read_json_text<OverlayJobRecord>(
        std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
    // When this boot's id cannot be read, no record can be shown to belong to it, so each one is
    // removed and nothing it names is ended.
    if (!record || record->boot_id != boot_id || boot_id.empty()) {
      // Start times of another boot say nothing about this one's processes.
      remove_record(folder, name);
      continue;
    }
    // Its launcher still runs, and was not killed a moment ago (a launcher killed but not yet
    // reaped has a pid still): the jobs are its own.
    if (os::own_process_lives_on(record->owner)) continue;
    // Only collected here, so that the cgroups of all gone launchers are ended before any single
    // process. Each path keeps its launcher's pid, which the ending call takes along with it.
    left.insert(left.end(), record->members.begin(), record->members.end());
    for (const std::string& path : record->cgroups.value_or(std::vector<std::string>{}))
      cgroups_left.emplace_back(path, record->owner.pid);
    remove_record(folder, name);
  }
  // The cgroups go whole first; what is left of the processes after that is ended with all it
  // started, so that none of them starts another meanwhile.
  for (const auto& [path, launcher] : cgroups_left) os::end_job_cgroup_left_behind(path, launcher, kEndWait);
  if (!left.empty()) os::end_process_trees(left, kEndWait);
  // Runs even when no record was found, and last, because the kernel refuses to remove a cgroup
  // that still has processes.
  os::remove_job_cgroups_left_behind();
}

}  // namespace zel::launch

// What the overlay's jobs hold, remembered outside the launcher. A job's keeper ends the job when
// the launcher dies; should the keeper die with it (both killed at once), nothing would. So each
// launcher keeps, in its private runtime folder, the processes of its live jobs by pid and start
// time, with its own, and the jobs' cgroups, and a later start ends what a launcher that is gone
// left running, before anything else. A pid alone is never trusted: a process is ended only
// while it still has the start time it was remembered with and runs as this user, and a cgroup
// only when it is one that launcher made for a job, and this user's.
//
// The record's writer runs on the thread the spawner tells what its jobs hold on; ending what was left runs on the start-up
// thread before the services exist. Both take the folder as an open descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process_supervision.h"
#include "os/processes.h"
#include "os/unique_fd.h"
#include "records/json_record.h"

namespace zel::os {

// A remembered process is stored as {"pid", "startTime"}. The layout sits in the type's own
// namespace, where the record reader looks for it; the job record is the one place that stores
// a process identity.
constexpr auto json_layout(std::type_identity<ProcessIdentity>) {
  return records::record_layout<ProcessIdentity>("struct ProcessIdentity",
                                                 records::field("pid", &ProcessIdentity::pid),
                                                 records::field("startTime", &ProcessIdentity::start_time));
}

}  // namespace zel::os

namespace zel::launch {

// One launcher's record, "overlay-job.v1.<its pid>.json".
struct OverlayJobRecord {
  std::uint8_t schema_version = 1;
  // The boot it was written in: start times count from the boot.
  std::string boot_id;
  os::ProcessIdentity owner;
  std::vector<os::ProcessIdentity> members;
  // The jobs' cgroups as the kernel names them; absent where the keepers alone held the jobs.
  std::optional<std::vector<std::string>> cgroups;
  friend bool operator==(const OverlayJobRecord&, const OverlayJobRecord&) = default;
};

inline constexpr std::size_t kMaxRememberedProcesses = 4096;

records::RecordResult<void> check_record_version(const std::uint8_t& version);
records::RecordResult<void> check_remembered_process(const os::ProcessIdentity& process);
records::RecordResult<void> check_boot_id(const std::string& boot_id);
records::RecordResult<void> check_remembered_members(const std::vector<os::ProcessIdentity>& members);
records::RecordResult<void> check_remembered_cgroups(const std::optional<std::vector<std::string>>& cgroups);

constexpr auto json_layout(std::type_identity<OverlayJobRecord>) {
  using R = OverlayJobRecord;
  return records::record_layout<R>(
      "struct OverlayJobRecord", records::checked_field("schemaVersion", &R::schema_version, &check_record_version),
      records::checked_field("bootId", &R::boot_id, &check_boot_id),
      records::checked_field("owner", &R::owner, &check_remembered_process),
      records::checked_field("members", &R::members, &check_remembered_members),
      records::Field<R, std::optional<std::vector<std::string>>, records::FieldRule::Defaulted>{
          "cgroups", &R::cgroups, records::WhenNone::Omit, &check_remembered_cgroups});
}

// The record's file name for a launcher's pid.
std::string overlay_job_record_name(pid_t launcher);

// This boot's id as the kernel gives it (36 characters); empty when it cannot be read.
std::string current_boot_id();

// The listener that keeps this launcher's record in `folder`: written whenever the jobs'
// processes change, removed once none is left. A record that cannot be written is left as it
// was; the keepers still end the jobs with the launcher.
os::JobMembersListener overlay_job_recorder(os::UniqueFd folder);

// Ends what the records of launchers that are gone remember (the cgroups whole, the processes
// with everything below them), and removes those records (and any from an earlier boot or that
// cannot be read). A record whose launcher still runs is left alone. Waits up to 2 s for what was
// ended to be gone.
void end_overlay_jobs_left_behind(int folder);

}  // namespace zel::launch

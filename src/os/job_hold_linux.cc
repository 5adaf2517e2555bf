/*
 * Turns the pids that a job's cgroup lists into entries read from the process table.
 */
#include "os/job_hold.h"

#include <algorithm>

namespace zel::os {

std::optional<std::vector<ProcessIdentity>> CgroupHold::listed() const {
  const auto pids = cgroup_.processes();
  if (!pids) return std::nullopt;
  std::vector<ProcessIdentity> members;
  for (const pid_t pid : *pids) {
    std::string buffer;
    const auto entry = read_process_entry(kProcRoot, pid, buffer);
    // A process may end after the listing, so one that is gone or ended is left out.
    if (entry && !entry->ended) members.push_back({pid, entry->start_time});
  }
  return members;
}

bool CgroupHold::add_listed(std::vector<ProcessEntry>& found) const {
  const auto pids = cgroup_.processes();
  if (!pids) return false;
  for (const pid_t pid : *pids) {
    if (std::ranges::any_of(found, [&](const ProcessEntry& entry) { return entry.pid == pid; })) continue;
    std::string buffer;
    if (auto entry = read_process_entry(kProcRoot, pid, buffer)) {
      // The buffer ends with this pass while found lives on, so the entry goes in without its
      // name.
      entry->name = {};
      found.push_back(*entry);
    }
  }
  return true;
}

}  // namespace zel::os

// The cgroups that hold the overlay's jobs where the system lets the launcher make them (see
// os/process_supervision.h). A job's cgroup is a folder of the cgroup v2 hierarchy below the
// launcher's own cgroup, made for that job alone: the program enters it before it runs, and
// whatever it starts is born there; the kernel kills them all at once (cgroup.kill), and tells
// when none is left ("populated 0" in cgroup.events). A member may leave it for the cgroup it
// came from (the user may write that one); the job's guard still holds such a member.
// Any thread; each object has one owner at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::os {

// The leading part of every job cgroup's name: "zel-overlay-job.<launcher pid>.<serial>".
inline constexpr std::string_view kJobCgroupPrefix = "zel-overlay-job.";

// Where the launcher makes the cgroups of its jobs: its own cgroup v2, found through the "0::"
// line of /proc/self/cgroup and the cgroup2 mount of /proc/self/mountinfo, when this user may
// make cgroups there and move a process of its own into one, and the kernel can kill a cgroup
// whole (cgroup.kill, Linux 5.14). Nothing otherwise: the jobs are then held by their keepers
// alone.
class JobCgroupPlace {
 public:
  static std::optional<JobCgroupPlace> find(std::string_view unique);

  // The folder as the hierarchy names it ("/" for its root), and where it is mounted.
  const std::string& path() const noexcept { return path_; }
  const std::string& mounted() const noexcept { return mounted_; }
  int folder() const noexcept { return folder_.get(); }

 private:
  std::string path_;
  std::string mounted_;
  UniqueFd folder_;
};

class JobCgroup {
 public:
  // Makes the cgroup `name` below the place and holds it (an exclusive flock on its folder, kept by
  // every process that has the folder open: the launcher, the job's keeper and guard). EAGAIN
  // when another launcher's look for leftovers got to it first; another name is taken then.
  static SysResult<JobCgroup> create(const JobCgroupPlace& place, const std::string& name);
  // The cgroup a record names as `path` (as the hierarchy names it), when it is one the launcher
  // `launcher` made for a job, this user's, below a cgroup2 mount of this system; nothing
  // otherwise.
  static std::optional<JobCgroup> open_left_behind(const std::string& path, pid_t launcher);

  JobCgroup(JobCgroup&&) noexcept = default;
  JobCgroup& operator=(JobCgroup&&) noexcept = default;

  // As /proc/<pid>/cgroup names it.
  const std::string& path() const noexcept { return path_; }
  int folder() const noexcept { return folder_.get(); }

  // Kills every process in it, at once. A refusal is logged (once for the cgroup): its processes
  // are then to be killed one by one, as kill_each does.
  SysResult<void> kill() const;
  // Kills its processes one by one, as they are listed, until none runs or `wait` has passed: for
  // a cgroup that refuses to be killed whole.
  SysResult<void> kill_each(std::chrono::milliseconds wait) const;
  // For tests: every later kill() fails, as where the system refuses cgroup.kill.
  void refuse_kill() noexcept { refuse_kill_ = true; }
  // Whether any process in it still runs (an ended process that waits to be reaped does not).
  SysResult<bool> populated() const;
  // Its cgroup.events, which polls ready (POLLPRI) when whether a process runs in it changes.
  int events() const noexcept { return events_.get(); }
  // Waits until none runs, or `wait` has passed: whether one still runs then.
  SysResult<bool> wait_unpopulated(std::chrono::milliseconds wait) const;
  // The pids of its processes, as listed now, those of the cgroups below it included.
  SysResult<std::vector<pid_t>> processes() const;
  // Whether the process `pid` is (or, ended, was last) in it or below it.
  bool holds(pid_t pid) const;
  // Lets every frozen cgroup of it (it, or one a member made below it) run again, so that its
  // processes can take a request to end.
  void thaw() const;
  // Removes the folder with every cgroup a member made below it, deepest first; fails while a
  // process runs in any of them.
  SysResult<void> remove();

 private:
  JobCgroup() = default;
  bool refuse_kill_ = false;
  mutable bool refusal_told_ = false;
  std::string path_;
  UniqueFd parent_;
  std::string name_;
  UniqueFd folder_;
  UniqueFd events_;
};

}  // namespace zel::os

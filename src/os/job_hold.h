// What holds an overlay's job beside its keeper and guard (os/process_supervision.h), chosen once
// when the job is spawned: a cgroup of its own where the launcher can make one (CgroupHold), else
// nothing more than the keeper and the guard (KeeperHold). The job asks its hold the same things
// whatever it is; what the helpers hold (the tree below the guard) the job looks at itself.
// One owner thread at a time (the job's owner, then the spawner's thread once the job is dropped);
// path(), tell(), listed() and holds() only read what is fixed or the kernel's files, and may be
// asked by the spawner's thread beside the owner.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/process_supervision.h"
#include "os/process_supervision_cgroup.h"
#include "os/processes.h"

namespace zel::os {

class JobHold {
 public:
  virtual ~JobHold() = default;

  // The job's cgroup as the kernel names it; empty when the keeper and guard alone hold the job.
  virtual std::string path() const = 0;
  // The folder the program enters before it runs, handed to the keeper; -1 when there is none.
  virtual int folder() const = 0;
  // Adds what the launcher's record is to be told of the hold (its cgroup).
  virtual void tell(JobsHeld& held) const = 0;

  // The live processes the hold itself lists, by pid and start time; nothing when it keeps no
  // list of its own or the list cannot be read.
  virtual std::optional<std::vector<ProcessIdentity>> listed() const = 0;
  // Adds to `found` each process the hold lists that `found` does not name yet, ended ones too;
  // false when its list cannot be read.
  virtual bool add_listed(std::vector<ProcessEntry>& found) const = 0;
  // Whether the process `pid` is (or, ended, was last) in the hold.
  virtual bool holds(pid_t pid) const = 0;
  // Whether the hold knows that a member still runs; false when it has no way to tell.
  virtual SysResult<bool> populated() const = 0;
  // Adds what polls ready when whether a member runs changes; nothing when there is no such word.
  virtual void watch(std::vector<pollfd>& watched) const = 0;

  // Kills everything it holds at once where it can; a refusal leaves them to the kills one by one.
  virtual void kill_whole() const = 0;
  // Lets whatever of the job is frozen run again, so that it can take a signal.
  virtual void thaw() const = 0;
  // Removes what the hold made for the job; fails while anything of the job still runs in it.
  virtual SysResult<void> remove() = 0;
};

// The job held in a cgroup of its own: the program is born in it, whatever it starts is born there,
// the kernel kills them all at once and says when none runs.
class CgroupHold final : public JobHold {
 public:
  explicit CgroupHold(JobCgroup cgroup) : cgroup_(std::move(cgroup)) {}
  std::string path() const override { return cgroup_.path(); }
  int folder() const override { return cgroup_.folder(); }
  void tell(JobsHeld& held) const override { held.cgroups.push_back(cgroup_.path()); }
  std::optional<std::vector<ProcessIdentity>> listed() const override;
  bool add_listed(std::vector<ProcessEntry>& found) const override;
  bool holds(pid_t pid) const override { return cgroup_.holds(pid); }
  SysResult<bool> populated() const override { return cgroup_.populated(); }
  void watch(std::vector<pollfd>& watched) const override { watched.push_back({cgroup_.events(), POLLPRI, 0}); }
  void kill_whole() const override { (void)cgroup_.kill(); }
  void thaw() const override { cgroup_.thaw(); }
  SysResult<void> remove() override { return cgroup_.remove(); }

 private:
  JobCgroup cgroup_;
};

// The job held by its keeper and guard alone, as on a system where the launcher may make no
// cgroup: the hold lists nothing, kills nothing and makes nothing of its own.
class KeeperHold final : public JobHold {
 public:
  std::string path() const override { return {}; }
  int folder() const override { return -1; }
  void tell(JobsHeld&) const override {}
  std::optional<std::vector<ProcessIdentity>> listed() const override { return std::nullopt; }
  bool add_listed(std::vector<ProcessEntry>&) const override { return true; }
  bool holds(pid_t) const override { return false; }
  SysResult<bool> populated() const override { return false; }
  void watch(std::vector<pollfd>&) const override {}
  void kill_whole() const override {}
  void thaw() const override {}
  SysResult<void> remove() override { return {}; }
};

}  // namespace zel::os

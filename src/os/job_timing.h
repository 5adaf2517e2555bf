// Every time and bound the launcher's side of an overlay's job keeps (os/process_supervision.h,
// os/job_hold.h), each with the reason for its value. The keeper's own pace of kills lives in
// its program (os/job_keeper.c), which needs nothing of the launcher's. Constants only: any thread.
#pragma once

#include <chrono>

namespace zel::os::job_timing {

using namespace std::chrono_literals;

// How often the spawner looks at the live jobs to remember what they hold (and tell the record),
// and at the launcher's children for orphans to reap. A member is remembered within a second of
// its start, so a launcher killed together with a job's helpers leaves little unseen; looking
// more often costs a running overlay CPU for nothing (the spawner sleeps between looks).
inline constexpr auto kLookPeriod = 1s;

// How long a new start, or the spawner's end, waits for what is left of the jobs dropped before
// it to be gone; and how long the thread that drops a job finishes it itself when the spawner's
// thread no longer runs. Nothing may start while anything of a dropped job lives, and a forking
// job whose keeper was stopped or killed can take more than a second of kill rounds on a loaded
// machine: a one-second bound was tried and a stop of such a job then failed its containment test.
inline constexpr auto kDroppedGiveUp = 10s;

// How long a keeper asked to end its job has to end after it, before it is killed: a healthy
// keeper takes milliseconds, one that is stopped or hung never answers. Its job is killed without
// it either way; only the keeper's own end waits.
inline constexpr auto kKeeperAnswer = 1s;

// How long after the kill the guard is killed when it has not ended: one keeper's answer later,
// so that the keeper goes first and the guard can still reap what the keeper left.
inline constexpr auto kGuardAnswer = 2 * kKeeperAnswer;

// How often the spawner's thread looks at a dropped job while it finishes it: often enough that
// a member forked meanwhile is killed at once, and the next start need not wait long.
inline constexpr auto kDroppedRound = 5ms;

// How long dropping a job waits for its killed members to be gone: the kernel ends them within
// moments; one in an uninterruptible wait is left to the spawner's thread. Never for its keeper.
inline constexpr auto kDropWait = 500ms;

// The longest a wait for a job to empty sleeps between two looks: a member that a look could not
// reach, or that forked while killed, is killed at the next look. The keeper's word or a change of
// the cgroup's state wakes the wait sooner.
inline constexpr auto kEmptySlice = 20ms;

// How many looks a kill's stopping round takes at most: each look that finds more stops them, and
// a process with a stop pending cannot fork, so a handful of looks finds every member; the bound
// only keeps a look that never settles from spinning for ever.
inline constexpr int kMostStopLooks = 200;

// How often, and how far apart, a launcher tries to hold a cgroup folder it has just made that
// another launcher's look for leftovers holds for a moment (that look holds it only to read it).
inline constexpr int kHoldTries = 50;
inline constexpr auto kHoldPause = 2ms;

// The longest a wait for a cgroup to empty sleeps between two reads of its state: the kernel marks
// cgroup.events changed when its state does, and the slice covers a change that comes between the
// read and the wait.
inline constexpr auto kUnpopulatedSlice = 50ms;

// How long a cgroup that refuses to be killed whole is given to empty between two rounds of kills
// one by one: a process that forked while its parent was killed is killed at the next round.
inline constexpr auto kKillEachRound = 20ms;

}  // namespace zel::os::job_timing

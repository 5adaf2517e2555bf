#include "core/task.h"

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <pthread.h>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "support/arrivals.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(Task, EndAbortAndThrowAreToldApart) {
  struct Case {
    const char* name;
    std::function<int(std::stop_token, std::latch&)> body;
    bool abort_once_started;
    Result<int, SyncError> want;
    std::string panic_message;
  };
  const Case cases[] = {
      {"ends", [](std::stop_token, std::latch&) { return 42; }, false, 42, ""},
      {"throws", [](std::stop_token, std::latch&) -> int { throw std::runtime_error("disk vanished"); }, false,
       unexpected(SyncError::Panicked), "disk vanished"},
      {"throws a non-exception", [](std::stop_token, std::latch&) -> int { throw 7; }, false,
       unexpected(SyncError::Panicked), "unknown exception"},
      // Blocked in a wait that takes the stop token: abort() must wake it.
      {"aborted while waiting",
       [](std::stop_token stop, std::latch& started) {
         Channel<int> never_sent(1);
         started.count_down();
         return never_sent.receive(kNoDeadline, stop).value_or(-1);
       },
       true, unexpected(SyncError::Aborted), ""},
  };
  Runtime runtime(2, 1);
  for (const auto& c : cases) {
    std::latch started(1);
    auto task = runtime.spawn([&](std::stop_token stop) { return c.body(stop, started); });
    if (c.abort_once_started) {
      started.wait();
      task.abort();
    }
    ASSERT_TRUE(task.join_for(10s)) << c.name;
    EXPECT_EQ(task.panic_message(), c.panic_message) << c.name;
    EXPECT_EQ(std::move(task).join(), c.want) << c.name;
  }
}

TEST(Task, AbortedTaskThatHadNotStartedNeverRuns) {
  Runtime runtime(1, 1);
  std::latch busy(1), gate(1);
  auto first = runtime.spawn([&] {
    busy.count_down();
    gate.wait();
    return 1;
  });
  busy.wait();  // the only worker is taken, so the next task stays queued
  std::atomic<bool> ran = false;
  auto second = runtime.spawn([&] {
    ran = true;
    return 2;
  });
  second.abort();
  EXPECT_TRUE(second.is_finished()) << "a queued task ends at its abort, not when a worker comes free";

  gate.count_down();
  EXPECT_EQ(std::move(first).join(), 1);
  // The single worker takes work in order: once this ran, the aborted one was passed.
  EXPECT_EQ(runtime.spawn([] { return 3; }).join(), 3);
  EXPECT_FALSE(ran);
  EXPECT_EQ(std::move(second).join(), unexpected(SyncError::Aborted));
}

TEST(Task, JoinForTellsStuckFromFinished) {
  Runtime runtime(1, 1);
  std::latch release(1);
  auto task = runtime.spawn([&] {
    release.wait();
    return std::make_unique<int>(5);
  });
  EXPECT_FALSE(task.join_for(50ms));
  EXPECT_FALSE(task.is_finished());
  release.count_down();
  EXPECT_TRUE(task.join_for(10s));
  auto value = std::move(task).join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 5);
}

TEST(Task, BlockingWorkDoesNotNeedAFreeAsyncWorker) {
  // One async worker, busy waiting on the blocking job: were both on one pool, the job
  // would never start.
  Runtime runtime(1, 1);
  std::atomic<bool> wrote = false;
  auto task = runtime.spawn([&] {
    auto job = runtime.run_blocking([&] { wrote = true; });
    return job.join_for(10s);
  });
  EXPECT_EQ(std::move(task).join(), true);
  EXPECT_TRUE(wrote);
}

std::string this_thread_name() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(Task, BothPoolsRunOnThreadsNamedAsTheLaunchersOwn) {
  Runtime runtime(1, 1);
  auto on_async = runtime.spawn([] { return this_thread_name(); });
  auto on_blocking = runtime.run_blocking([] { return this_thread_name(); });
  EXPECT_EQ(std::move(on_async).join(), "zel-async");
  EXPECT_EQ(std::move(on_blocking).join(), "zel-blocking");
}

TEST(Task, PoolGoingAwayEndsQueuedTasksAsAborted) {
  constexpr int kTasks = 50;
  std::vector<std::atomic<bool>> ran(kTasks);
  std::vector<TaskHandle<int>> tasks;
  auto runtime = std::make_unique<Runtime>(1, 1);
  std::latch gate(1);
  tasks.push_back(runtime->spawn([&] {
    gate.wait();
    ran[0] = true;
    return 0;
  }));
  for (int i = 1; i < kTasks; ++i)
    tasks.push_back(runtime->spawn([&ran, i] {
      ran[i] = true;
      return i;
    }));
  {
    std::jthread shutdown([&] { runtime.reset(); });
    // Lets the shutdown reach its wait on the running task, so that the rest is dropped
    // unrun; the checks below hold whatever the timing.
    std::this_thread::sleep_for(20ms);
    gate.count_down();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(tasks[i].is_finished()) << i;
    const auto end = std::move(tasks[i]).join();
    if (ran[i]) {
      EXPECT_EQ(end, i);
    } else {
      EXPECT_EQ(end, unexpected(SyncError::Aborted)) << i;
    }
  }
}

// The system out of processes: no pool thread can be made. The async workers say so (their owner
// fails its start with it), and blocking work is dropped as Aborted; nothing aborts the process.
// The limit binds only a user that is not root, so a root run drops to one in a child of its own.
TEST(Task, PoolsWhoseThreadsCannotBeMadeSaySoInsteadOfAborting) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kUser = 4242;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0))
      ::_exit(10);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
    Runtime runtime(2, 1);
    if (runtime.start_error() != EAGAIN) ::_exit(12);
    const auto blocking = runtime.run_blocking([] { return 1; }).join();
    if (blocking.has_value() || blocking.error() != SyncError::Aborted) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ElasticPool, GrowsForWorkThatWouldWaitUpToItsBound) {
  constexpr int kBound = 4;
  ElasticPool pool(kBound);
  testing::Arrivals started;
  std::latch gate(1);
  std::vector<TaskHandle<void>> jobs;
  // Every job blocks until the gate opens: each needs a thread of its own to start at all.
  for (int i = 0; i < kBound + 1; ++i) {
    jobs.push_back(detail::start_task(pool, [&] {
      started.arrive();
      gate.wait();
    }));
  }
  EXPECT_TRUE(started.wait_for(kBound, 10000ms));
  EXPECT_EQ(pool.threads(), std::size_t{kBound});
  // Past the bound, work waits for a thread to come free.
  EXPECT_FALSE(jobs.back().join_for(50ms));
  gate.count_down();
  for (auto& job : jobs) EXPECT_TRUE(std::move(job).join().has_value());
  EXPECT_TRUE(started.wait_for(kBound + 1, 10000ms));
}

TEST(ElasticPool, IdleThreadsEndAndNewWorkStartsNewOnes) {
  ElasticPool pool(2, 1ms);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(detail::start_task(pool, [] { return 7; }).join(), 7) << round;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 0u) << round;
  }
}

}  // namespace
}  // namespace zel

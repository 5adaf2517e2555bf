// Tasks on the pool of async workers and jobs on the separate blocking pool (file,
// registry, process and network work), each with a handle that tells how it ended: with its value,
// aborted, or panicked (an exception stopped at the top of the task, never rethrown).
// Spawn from any thread; abort a handle from any thread, join it from any thread but the
// task's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

// A fixed set of threads (at least one) running posted work in order. Destroying the pool
// waits for the work that is running and drops, unrun, what has not started.
class WorkerPool {
 public:
  // `name` names the pool's threads as the system shows them (cut to 15 bytes there). Threads the
  // system will not make (it is out of processes) are left out; with none made at all the pool
  // cannot run anything, which start_error() tells.
  explicit WorkerPool(std::size_t threads, std::string name = "zel-worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::move_only_function<void()> work);

  // The errno value of the failure when not a single thread could be made.
  std::optional<int> start_error() const;

 private:
  struct Impl;  // keeps Asio out of this header
  std::unique_ptr<Impl> impl_;
};

// Threads made as work arrives while none is free, up to `max_threads`; beyond that, work
// waits in order. A thread that found nothing to do for `idle_exit` ends, so a burst of long
// waits leaves no threads behind. Destroying the pool waits for the work that is running and
// drops, unrun, what has not started (and whatever is posted meanwhile).
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_exit = std::chrono::seconds(10),
                       std::string name = "zel-blocking");
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::move_only_function<void()> work);

  // Threads alive now (for diagnostics and tests).
  std::size_t threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// What a task and its handle share. The outcome is set exactly once.
template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  std::optional<Result<T, SyncError>> outcome;
  std::string panic_message;
  std::stop_source stop;

  // Claims the start; false (and the task ends Aborted) when an abort came first.
  bool begin() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!outcome && !stop.stop_requested()) {
        started = true;
        return true;
      }
    }
    finish(unexpected(SyncError::Aborted));
    return false;
  }

  void finish(Result<T, SyncError> end, std::string message = {}) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(end));
      panic_message = std::move(message);
    }
    finished.notify_all();
  }

  void abort() {
    // Outside our mutex: stop callbacks run here and wake the task's condition waits.
    stop.request_stop();
    bool queued;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued = !started;
    }
    if (queued) finish(unexpected(SyncError::Aborted));
  }
};

template <class F>
constexpr bool kTakesStopToken = std::is_invocable_v<F&, std::stop_token>;

template <class F>
using TaskValue = std::conditional_t<kTakesStopToken<F>, std::invoke_result<F&, std::stop_token>,
                                     std::invoke_result<F&>>::type;

// The work posted to a pool. Destroyed without having run (its pool went away), it ends
// the task as Aborted.
template <class T, class F>
class TaskRun {
 public:
  TaskRun(std::shared_ptr<TaskState<T>> state, F fn) : state_(std::move(state)), fn_(std::move(fn)) {}
  TaskRun(TaskRun&&) = default;
  TaskRun& operator=(TaskRun&&) = delete;
  ~TaskRun() {
    if (state_) state_->finish(unexpected(SyncError::Aborted));
  }

  void operator()() {
    const auto state = std::move(state_);
    if (!state->begin()) return;
    try {
      Result<T, SyncError> end = call(state->stop.get_token());
      // A task aborted while it ran ends Aborted, whatever it returned.
      if (state->stop.stop_requested()) end = unexpected(SyncError::Aborted);
      state->finish(std::move(end));
    } catch (const std::exception& e) {
      state->finish(unexpected(SyncError::Panicked), e.what());
    } catch (...) {
      state->finish(unexpected(SyncError::Panicked), "unknown exception");
    }
  }

 private:
  Result<T, SyncError> call(std::stop_token token) {
    if constexpr (std::is_void_v<T>) {
      if constexpr (kTakesStopToken<F>) fn_(std::move(token));
      else fn_();
      return {};
    } else if constexpr (kTakesStopToken<F>) {
      return fn_(std::move(token));
    } else {
      return fn_();
    }
  }

  std::shared_ptr<TaskState<T>> state_;
  F fn_;
};

}  // namespace detail

// The caller's view of one task. Dropping the handle leaves the task running.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Requests cancellation. A task that has not started never runs and ends Aborted at
  // once; a running one sees its stop token triggered and ends Aborted when it returns.
  void abort() { state_->abort(); }

  bool is_finished() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Waits up to `timeout`; true when the task has finished.
  template <class Rep, class Period>
  bool join_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->finished.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); });
  }

  // Waits for the end and hands over its outcome: the task's value, Aborted or Panicked.
  // The value is moved out, so a handle is joined once.
  Result<T, SyncError> join() && {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->outcome.has_value(); });
    return std::move(*state_->outcome);
  }

  // What the task threw (its what()), once it ended Panicked; empty otherwise.
  std::string panic_message() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->panic_message;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class Pool, class F>
auto start_task(Pool& pool, F&& fn) {
  using T = TaskValue<std::decay_t<F>>;
  static_assert(!std::is_reference_v<T>, "a task hands over values, not references");
  auto state = std::make_shared<TaskState<T>>();
  pool.post(TaskRun<T, std::decay_t<F>>(state, std::forward<F>(fn)));
  return TaskHandle<T>(std::move(state));
}

}  // namespace detail

// The bound of the blocking pool in a launcher. Every blocking job ends within its own limits
// (a vault lock wait gives up after 30 s, a platform request at its timeouts), and sign-in work,
// which waits for the session lock without a thread, holds at most one thread at a time. The
// rest are the window's own calls, a few at a time plus polls once a second: a poll stuck until
// a 30 s limit keeps about 30 threads busy. 64 leaves room for that. A parked thread costs only
// the stack pages it touched, and past the bound work waits its turn instead of the process
// running out of threads.
inline constexpr std::size_t kBlockingThreadBound = 64;

// The process's two pools: a fixed set of async workers for work that never blocks, and the
// elastic blocking pool (file, vault, process and network work). The callable takes a
// std::stop_token (to poll, or to pass to the waits of core's primitives so that abort()
// wakes them) or nothing.
class Runtime {
 public:
  Runtime(std::size_t async_workers, std::size_t blocking_thread_bound)
      : blocking_(blocking_thread_bound, std::chrono::seconds(10), "zel-blocking"),
        async_workers_(async_workers, "zel-async") {}

  template <class F>
  auto spawn(F&& fn) {
    return detail::start_task(async_workers_, std::forward<F>(fn));
  }

  template <class F>
  auto run_blocking(F&& fn) {
    return detail::start_task(blocking_, std::forward<F>(fn));
  }

  // The errno value when the async workers could not be made: nothing spawned would ever run, so
  // the owner reports it as its start's failure instead of going on.
  std::optional<int> start_error() const { return async_workers_.start_error(); }

 private:
  // Destroyed in reverse: async workers first, so a task still waiting on a blocking job
  // gets its answer.
  ElasticPool blocking_;
  WorkerPool async_workers_;
};

}  // namespace zel

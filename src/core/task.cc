#include "core/task.h"

#include <errno.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <deque>
#include <list>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

namespace zel {
namespace {

// Our threads carry the launcher's own names, so a process listing tells them from the ones
// that libraries start. The system keeps 15 bytes of a name.
void name_this_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace

struct WorkerPool::Impl {
  explicit Impl(std::string thread_name) : pool(0), name(std::move(thread_name)) {}
  // No threads of its own: the pool's threads are made here one by one and lent to it, so that
  // one the system refuses is a value to report, not an exception thrown half-way through.
  asio::thread_pool pool;
  const std::string name;
  std::vector<std::thread> threads;
  std::optional<int> start_error;
};

WorkerPool::WorkerPool(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>(std::move(name))) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] {
        name_this_thread(impl->name);
        impl->pool.attach();
      });
    } catch (const std::system_error& e) {
      if (impl_->threads.empty()) impl_->start_error = e.code().value() != 0 ? e.code().value() : EAGAIN;
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  // stop() keeps queued work from starting and returns each thread from its run once its work
  // is done. The queued work is destroyed with the pool, which ends its tasks as Aborted.
  impl_->pool.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->pool.join();
}

void WorkerPool::post(std::move_only_function<void()> work) {
  asio::post(impl_->pool, [work = std::move(work)]() mutable { work(); });
}

std::optional<int> WorkerPool::start_error() const { return impl_->start_error; }

struct ElasticPool::Impl {
  using Work = std::move_only_function<void()>;

  Impl(std::size_t max, std::chrono::milliseconds idle, std::string thread_name)
      : max_threads(std::max<std::size_t>(max, 1)), idle_exit(idle), name(std::move(thread_name)) {}

  // Runs on each pool thread until the pool stops or the thread has idled too long.
  void serve(std::list<std::thread>::iterator self) {
    name_this_thread(name);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      const bool woken = ready.wait_for(lock, idle_exit, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;  // the destructor joins this thread
      if (!woken) {
        // Handed over for joining by whoever posts next, or by the destructor.
        finished.push_back(std::move(*self));
        workers.erase(self);
        return;
      }
      Work work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what the work held goes before the next wait
      lock.lock();
    }
  }

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_exit;
  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<Work> queue;
  std::list<std::thread> workers;
  std::vector<std::thread> finished;
  std::size_t idle = 0;
  bool stopping = false;
};

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::string name)
    : impl_(std::make_unique<Impl>(max_threads, idle_exit, std::move(name))) {}

ElasticPool::~ElasticPool() {
  std::deque<Impl::Work> dropped;
  std::list<std::thread> workers;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
  }
  impl_->ready.notify_all();
  // Destroyed outside the lock: dropping work may post more (it is dropped too).
  dropped.clear();
  {
    // With `stopping` set no thread touches the lists any more.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    workers.swap(impl_->workers);
    finished.swap(impl_->finished);
  }
  for (auto& thread : workers) thread.join();
  for (auto& thread : finished) thread.join();
}

void ElasticPool::post(std::move_only_function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A stopping pool drops the work, outside the lock, below.
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(work));
      // Idle threads that were woken but have not taken their work yet still count as idle,
      // so a thread is made only for work that no idle thread will take.
      if (impl_->queue.size() > impl_->idle && impl_->workers.size() < impl_->max_threads) {
        auto self = impl_->workers.emplace(impl_->workers.end());
        try {
          *self = std::thread([impl = impl_.get(), self] { impl->serve(self); });
        } catch (const std::system_error&) {
          // Out of threads: the work waits for one that exists, or, with none, is dropped
          // (its task ends Aborted) rather than kept for ever.
          impl_->workers.erase(self);
          if (impl_->workers.empty()) {
            work = std::move(impl_->queue.back());
            impl_->queue.pop_back();
          }
        }
      }
      finished.swap(impl_->finished);
    }
  }
  impl_->ready.notify_one();
  for (auto& thread : finished) thread.join();
  work = nullptr;
}

std::size_t ElasticPool::threads() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->workers.size();
}

}  // namespace zel

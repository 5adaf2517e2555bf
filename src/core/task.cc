#include "core/task.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace zel {

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

WorkerPool::~WorkerPool() {
  // stop() keeps queued work from starting; join() waits for the running work. The queued
  // work is destroyed with the pool, which ends its tasks as Aborted.
  impl_->pool.stop();
  impl_->pool.join();
}

void WorkerPool::post(std::move_only_function<void()> work) { asio::post(impl_->pool, std::move(work)); }

}  // namespace zel

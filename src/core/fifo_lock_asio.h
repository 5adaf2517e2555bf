// Awaiting a FifoLock from Asio code, in the same line as blocking callers:
//   FifoLock::Permit permit = co_await async_acquire(lock, asio::use_awaitable);
// The completion runs on the awaiting handler's executor, never inside release(); that
// executor's context must outlive the wait. Kept apart from fifo_lock.h so that only Asio
// users pull in Asio.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <utility>

#include "core/fifo_lock.h"

namespace zel {

template <class CompletionToken>
auto async_acquire(FifoLock& lock, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(FifoLock::Permit)>(
      [&lock](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        lock.acquire_then([handler = std::move(handler), executor](FifoLock::Permit permit) mutable {
          // Work a stopped context destroys unrun releases the permit it carries.
          asio::post(executor, [handler = std::move(handler), permit = std::move(permit)]() mutable {
            std::move(handler)(std::move(permit));
          });
        });
      },
      token);
}

}  // namespace zel

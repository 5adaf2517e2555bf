#include "os/background_thread.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace zel::os {

namespace {

void set_current_thread_name(const std::string& name) {
  // 16 bytes with the terminator; a longer name would make the call fail with ERANGE.
  constexpr std::size_t kKernelLimit = 15;
  const std::string cut = name.substr(0, std::min(name.size(), kKernelLimit));
  // A name is for people reading tools: a failure changes nothing else.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace

bool StopFlag::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  // Nothing but the stop notifies: the wait ends at the deadline or when the stop's callback wakes it.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  (void)woken.wait_until(lock, source_.get_token(), deadline, [] { return false; });
  return source_.stop_requested();
}

void StopFlag::request() noexcept {
  store(true, std::memory_order_release);
  source_.request_stop();
}

BackgroundThread& BackgroundThread::operator=(BackgroundThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Result<BackgroundThread, int> BackgroundThread::start(std::string name, Body body) {
  BackgroundThread started;
  started.stop_ = std::make_shared<StopFlag>();
  try {
    started.thread_ = std::thread([name = std::move(name), body = std::move(body), stop = started.stop_] {
      set_current_thread_name(name);
      try {
        body(*stop);
      } catch (...) {
        // The thread's owner learns nothing more from it than from an ended thread.
      }
    });
  } catch (const std::system_error& e) {
    return unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }
  return started;
}

void BackgroundThread::request_stop() noexcept {
  if (stop_) stop_->request();
}

void BackgroundThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

}  // namespace zel::os

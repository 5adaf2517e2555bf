/*
 * Derives Unix counts from the wall clock and runs a hand-moved clock on two atomic nanosecond
 * counters. Moving it changes the counters first and calls the registered watchers afterwards, so
 * a watcher that reads the clock sees the new time.
 */
#include "core/clock.h"

#include <list>
#include <mutex>

namespace zel {

std::int64_t Clock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

std::shared_ptr<void> Clock::when_moved(std::function<void()>) const { return nullptr; }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

struct FakeClock::Watchers {
  std::mutex lock;
  std::list<std::function<void()>> calls;
};

// Starts at a fixed, plausible instant so tests are repeatable.
FakeClock::FakeClock()
    : watchers_(std::make_shared<Watchers>()), steady_ns_(1'000'000'000'000), system_ns_(1'767'225'600'000'000'000) {}

// The answer holds a null pointer, so it tests false, yet its deleter removes the entry when the
// last copy goes. Other insertions and removals leave the stored list position valid.
std::shared_ptr<void> FakeClock::when_moved(std::function<void()> moved) const {
  std::lock_guard lock(watchers_->lock);
  const auto at = watchers_->calls.insert(watchers_->calls.end(), std::move(moved));
  // The answer keeps the list alive: it may outlive the clock.
  return std::shared_ptr<void>(nullptr, [watchers = watchers_, at](void*) {
    std::lock_guard lock(watchers->lock);
    watchers->calls.erase(at);
  });
}

void FakeClock::moved() const {
  // The lock stays held through the calls, so a watcher that registers another or moves the clock
  // would lock this mutex twice.
  std::lock_guard lock(watchers_->lock);
  for (const auto& call : watchers_->calls) call();
}

Clock::SteadyTime FakeClock::steady_now() const {
  steady_reads_.fetch_add(1);
  steady_reads_.notify_all();
  return SteadyTime(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

Clock::SystemTime FakeClock::system_now() const {
  return SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(system_ns_.load())));
}

void FakeClock::wait_steady_reads(int count) const {
  // A wake only means the count differs from seen, so it is compared again: with count 3 and 2
  // reads so far, one more read ends the loop.
  for (int seen = steady_reads_.load(); seen < count; seen = steady_reads_.load()) steady_reads_.wait(seen);
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  steady_ns_ += by.count();
  system_ns_ += by.count();
  moved();
}

void FakeClock::set_system(SystemTime at) {
  system_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  moved();
}

}  // namespace zel

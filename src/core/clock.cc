#include "core/clock.h"

namespace zel {

std::int64_t Clock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

// Starts at a fixed, plausible instant so tests are repeatable.
FakeClock::FakeClock() : steady_ns_(1'000'000'000'000), system_ns_(1'767'225'600'000'000'000) {}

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
  for (int seen = steady_reads_.load(); seen < count; seen = steady_reads_.load()) steady_reads_.wait(seen);
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  steady_ns_ += by.count();
  system_ns_ += by.count();
}

void FakeClock::set_system(SystemTime at) {
  system_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace zel

#include "core/clock.h"

namespace zel {

using namespace std::chrono;

std::int64_t Clock::unix_ms() const {
  return duration_cast<milliseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return duration_cast<seconds>(system_now().time_since_epoch()).count();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

// Starts at a fixed, plausible instant so tests are repeatable.
FakeClock::FakeClock() : steady_ns_(1'000'000'000'000), system_ns_(1'767'225'600'000'000'000) {}

Clock::SteadyTime FakeClock::steady_now() const {
  return SteadyTime(duration_cast<steady_clock::duration>(nanoseconds(steady_ns_.load())));
}

Clock::SystemTime FakeClock::system_now() const {
  return SystemTime(duration_cast<system_clock::duration>(nanoseconds(system_ns_.load())));
}

void FakeClock::advance(nanoseconds by) {
  steady_ns_ += by.count();
  system_ns_ += by.count();
}

void FakeClock::set_system(SystemTime at) {
  system_ns_ = duration_cast<nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace zel

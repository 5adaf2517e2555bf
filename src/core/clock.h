// Time behind one seam: the steady clock for monotonic times and deadlines, the system
// clock for wall times. Services take a Clock& so tests can drive a FakeClock.
// Thread-safe: any thread may read either clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zel {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;

  // Unix time in milliseconds and seconds, as records store it.
  std::int64_t unix_ms() const;
  std::int64_t unix_seconds() const;

  // Calls `moved` each time the clock is moved by hand (a fake clock's advance or set), so that a
  // wait for one of its deadlines looks again; the real clocks never call it. The calls end when
  // the answer is dropped, which may happen on any thread but not inside `moved`.
  virtual std::shared_ptr<void> when_moved(std::function<void()> moved) const;
};

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  static SystemClock& instance();
};

// A clock that moves only when told; both timelines advance together unless set apart.
class FakeClock final : public Clock {
 public:
  FakeClock();
  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  void advance(std::chrono::nanoseconds by);
  // Moves only the wall clock (it may step back, as a user's clock can).
  void set_system(SystemTime at);
  // How often the steady clock has been read, and a wait until it has been read `count` times in
  // all: a test knows that the code under test has looked at the clock since it last moved it.
  int steady_reads() const { return steady_reads_.load(); }
  void wait_steady_reads(int count) const;
  std::shared_ptr<void> when_moved(std::function<void()> moved) const override;

 private:
  struct Watchers;
  void moved() const;

  std::shared_ptr<Watchers> watchers_;
  std::atomic<std::int64_t> steady_ns_;
  std::atomic<std::int64_t> system_ns_;
  mutable std::atomic<int> steady_reads_{0};
};

}  // namespace zel

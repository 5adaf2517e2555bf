#include "os/background_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace zel::os {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThreadTest, RunsUnderItsNameCutForTheKernelUntilStopped) {
  std::promise<std::string> name;
  auto thread = BackgroundThread::start("zel-launcher-dota-monitor", [&](const std::atomic<bool>& stop) {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer));
    name.set_value(buffer);
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(name.get_future().get(), "zel-launcher-do");
  EXPECT_TRUE(thread->running());
  thread->stop_and_join();
  EXPECT_FALSE(thread->running());
}

// A body asleep in one long wait, as the Dota 2 monitor is between its scans, ends when the stop
// is requested, not when its wait would have run out; a wait that runs out says it was not stopped.
TEST(BackgroundThreadTest, TheStopEndsALongWaitAtOnce) {
  std::promise<bool> ran_out;
  std::promise<bool> stopped;
  auto thread = BackgroundThread::start("zel-test-sleeps", [&](const StopFlag& stop) {
    ran_out.set_value(!stop.sleep_until(std::chrono::steady_clock::now() + 1ms));
    stopped.set_value(stop.sleep_until(std::chrono::steady_clock::now() + 24h));
  });
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(ran_out.get_future().get());
  auto joined = std::async(std::launch::async, [&] { thread->stop_and_join(); });
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_TRUE(stopped.get_future().get());
}

TEST(BackgroundThreadTest, AnExceptionEndsTheThreadQuietly) {
  auto thread = BackgroundThread::start("zel-test-throws", [](const std::atomic<bool>&) {
    throw std::runtime_error("thrown on purpose");
  });
  ASSERT_TRUE(thread.has_value());
  thread->stop_and_join();  // the process is still here: the exception stayed inside the thread
  EXPECT_FALSE(thread->running());
}

}  // namespace
}  // namespace zel::os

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

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace zel::testing {

FakePlatform::~FakePlatform() {
  stop();
  expect_no_unexpected_requests();
}

void FakePlatform::expect_no_unexpected_requests() {
  for (const std::string& problem : take_problems()) ADD_FAILURE() << "FakePlatform: " << problem;
}

}  // namespace zel::testing

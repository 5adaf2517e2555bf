// A file layer that counts the bytes its reads return, on top of the fault layer's call counts:
// what a whole operation reads from disk, for tests and benchmarks that hold a reading budget.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/fault_file_system.h"

namespace zel::testing {

class ReadCountingFileSystem : public FaultInjectingFileSystem {
 public:
  using FaultInjectingFileSystem::FaultInjectingFileSystem;

  std::uint64_t bytes_read() const { return bytes_read_.load(); }
  void reset_bytes_read() { bytes_read_.store(0); }

  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    return counted(FaultInjectingFileSystem::read(fd, buffer));
  }
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    return counted(FaultInjectingFileSystem::pread(fd, buffer, offset));
  }

 private:
  os::SysResult<std::size_t> counted(os::SysResult<std::size_t> result) {
    if (result) bytes_read_ += *result;
    return result;
  }

  std::atomic<std::uint64_t> bytes_read_{0};
};

}  // namespace zel::testing

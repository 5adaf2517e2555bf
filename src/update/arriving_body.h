// The buffer of a body that is still arriving over the network, and the threads that work on it
// meanwhile, so that the receiving thread only copies. Ahead of the bytes, one makes the next few
// MiB of the buffer ready, many pages in one call: the receiving thread then copies into memory
// that is there instead of stopping at a fault per page (very slow under some hypervisors), and
// the memory is still taken only as the body arrives. Behind the bytes, each digest has a thread of
// its own (SHA-256, and BLAKE2b-512, the prehash a minisign signature signs, when asked) that hashes
// what is in place: each keeps ahead of a fast transfer alone, one after the other on one thread
// they do not, so that once the last byte is in only the last step is left to hash. Making memory
// ready, slow as it can be, never holds the hashing back. Nothing is copied: the receiving thread
// hands over how far the buffer is filled, the threads read the bytes where they lie.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/result.h"
#include "storage/digest.h"

namespace zel::update {

struct BodyDigests {
  storage::Sha256Digest sha256{};
  std::optional<storage::Blake2b512Digest> prehash;  // asked for and made
};

enum class BodyHashing : std::uint8_t { None, Sha256, Sha256AndPrehash };

struct ReceivedBody {
  std::vector<std::uint8_t> bytes;
  BodyDigests digests;  // with BodyHashing::None, nothing is made
};

// Used by one receiving thread: append() as chunks arrive, then take() once.
class ArrivingBody {
 public:
  // A buffer for at most `capacity` bytes (reserved, not touched) with its threads running; the
  // errno value when a thread cannot be made (those that were made have ended by then).
  static Result<std::unique_ptr<ArrivingBody>, int> create(std::size_t capacity, BodyHashing hashing);
  // Abandons the body: the threads stop after the step they are on, before the buffer goes.
  ~ArrivingBody();
  ArrivingBody(const ArrivingBody&) = delete;
  ArrivingBody& operator=(const ArrivingBody&) = delete;

  // Keeps the chunk; false (and nothing kept) when it would pass the capacity.
  bool append(std::span<const std::uint8_t> chunk);
  std::size_t size() const { return bytes_.size(); }

  // The body as it is now, once all of it was hashed; none when a digest could not be made.
  std::optional<ReceivedBody> take();

 private:
  ArrivingBody(std::size_t capacity, BodyHashing hashing);
  void run_preparing();
  template <class Digest>
  void hash_along(Digest& digest);
  void prepare(std::size_t upto);
  void stop_threads();

  std::vector<std::uint8_t> bytes_;
  const std::uint8_t* base_ = nullptr;  // the buffer's start, fixed by the reservation
  std::size_t capacity_ = 0;
  BodyHashing hashing_;
  storage::Sha256 sha256_;
  std::optional<storage::Blake2b512> prehash_;
  std::size_t handed_ = 0;                // the receiving thread's copy of what it handed over
  std::atomic<std::size_t> prepared_ = 0;  // the buffer is ready below this (it only grows)

  std::mutex mutex_;
  std::condition_variable woken_;
  std::size_t ready_ = 0;  // bytes in place that the threads may read
  bool last_ = false;      // ready_ is the whole body
  bool abandoned_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zel::update

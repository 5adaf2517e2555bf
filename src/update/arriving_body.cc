#include "update/arriving_body.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace zel::update {
namespace {

// What the receiving thread hands over at a time: enough that waking the threads costs nothing next
// to the work they wake for, little enough that the last step hashes in well under a millisecond.
constexpr std::size_t kHandOver = 256 * 1024;
// What the hashing thread takes at a time.
constexpr std::size_t kPiece = 1024 * 1024;
// How far ahead of the bytes the buffer is made ready: many hand-overs, so that the preparing
// thread stays ahead even when a step of it is slow.
constexpr std::size_t kAhead = 8 * 1024 * 1024;
// What the buffer is made ready by at least, at a time.
constexpr std::uintptr_t kReadyStep = 2 * 1024 * 1024;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ArrivingBody::ArrivingBody(std::size_t capacity, BodyHashing hashing) : capacity_(capacity), hashing_(hashing) {
  bytes_.reserve(capacity);
  base_ = bytes_.data();
  // Small pages on purpose, even where the system would give 2 MiB ones unasked: where these must
  // first be gathered (compacted) or are fresh to a hypervisor, making 128 MiB of them ready took
  // up to 2 s against 0.1 s for small pages made ready many at a time. Only the buffer's own pages
  // (a small buffer shares its pages with others: it is left alone).
  if (capacity >= kReadyStep) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base_);
    const std::uintptr_t page = page_size();
    const std::uintptr_t first = begin & ~(page - 1);
    const std::uintptr_t end = (begin + capacity + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
  }
  if (hashing == BodyHashing::Sha256AndPrehash) prehash_.emplace();
  preparing_ = std::thread([this] { run_preparing(); });
  if (hashing != BodyHashing::None) hashing_thread_ = std::thread([this] { run_hashing(); });
}

ArrivingBody::~ArrivingBody() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  stop_threads();
}

void ArrivingBody::stop_threads() {
  woken_.notify_all();
  if (preparing_.joinable()) preparing_.join();
  if (hashing_thread_.joinable()) hashing_thread_.join();
}

bool ArrivingBody::append(std::span<const std::uint8_t> chunk) {
  if (chunk.size() > capacity_ - bytes_.size()) return false;
  // Where the preparing thread fell behind, one call here costs far less than a fault per page.
  if (bytes_.size() + chunk.size() > prepared_.load(std::memory_order_relaxed))
    prepare(bytes_.size() + chunk.size());
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  if (bytes_.size() - handed_ >= kHandOver) {
    handed_ = bytes_.size();
    {
      std::lock_guard lock(mutex_);
      ready_ = handed_;
    }
    woken_.notify_all();
  }
  return true;
}

std::optional<ReceivedBody> ArrivingBody::take() {
  {
    std::lock_guard lock(mutex_);
    ready_ = bytes_.size();
    last_ = true;
  }
  stop_threads();
  ReceivedBody whole{std::move(bytes_), {}};
  if (hashing_ == BodyHashing::None) return whole;
  whole.digests.sha256 = sha256_.finish();
  if (prehash_) {
    whole.digests.prehash = prehash_->finish();
    if (!whole.digests.prehash) return std::nullopt;
  }
  return whole;
}

void ArrivingBody::run_preparing() {
  (void)::pthread_setname_np(::pthread_self(), "zel-body-ready");
  while (true) {
    std::size_t upto = 0;
    {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [&] {
        return abandoned_ || last_ ||
               prepared_.load(std::memory_order_relaxed) < std::min(capacity_, ready_ + kAhead);
      });
      if (abandoned_ || last_) return;
      upto = std::min(capacity_, ready_ + kAhead);
    }
    prepare(upto);
  }
}

void ArrivingBody::run_hashing() {
  (void)::pthread_setname_np(::pthread_self(), "zel-body-hash");
  std::size_t hashed = 0;
  while (true) {
    std::size_t ready = 0;
    {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [&] { return abandoned_ || last_ || ready_ > hashed; });
      if (abandoned_ || (last_ && ready_ == hashed)) return;
      ready = ready_;
    }
    // A piece at a time, so that an abandoned body is let go of soon.
    const std::size_t to = std::min(ready, hashed + kPiece);
    const std::span bytes(base_ + hashed, to - hashed);
    sha256_.update(bytes);
    if (prehash_) prehash_->update(bytes);
    hashed = to;
  }
}

// Makes the buffer ready below `upto` (rounded up to a step) in one call; where the system
// cannot, the first write to each page does it as before. Both the receiving and the preparing
// thread may call it.
void ArrivingBody::prepare(std::size_t upto) {
  std::size_t prepared = prepared_.load(std::memory_order_relaxed);
  if (upto <= prepared) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(base_);
  const std::uintptr_t page = page_size();
  const std::uintptr_t end = (begin + capacity_ + page - 1) & ~(page - 1);
  const std::uintptr_t from = (begin + prepared) & ~(page - 1);
  const std::uintptr_t to = std::min(end, (begin + upto + kReadyStep - 1) & ~(kReadyStep - 1));
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  const std::size_t now = std::min(capacity_, static_cast<std::size_t>(to - begin));
  while (prepared < now && !prepared_.compare_exchange_weak(prepared, now, std::memory_order_relaxed)) {
  }
}

}  // namespace zel::update

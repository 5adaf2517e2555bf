#include "update/arriving_body.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace zel::update {
namespace {

// What the receiving thread hands over at a time: enough that waking the threads costs nothing next
// to the work they wake for, little enough that the last step hashes in well under a millisecond.
constexpr std::size_t kHandOver = 256 * 1024;
// What a hashing thread takes at a time, so that an abandoned body is let go of soon.
constexpr std::size_t kPiece = 1024 * 1024;
// How far ahead of the bytes the buffer is made ready: many hand-overs, so that the preparing
// thread stays ahead even when a step of it is slow.
constexpr std::size_t kAhead = 8 * 1024 * 1024;
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// What the buffer reserves for `capacity` bytes: a little more where that lets the allocator map
// a whole number of 2 MiB pages (its large blocks are mapped on their own with a header of 32
// bytes or less, and the system places a mapping of whole 2 MiB pages at a 2 MiB boundary), so
// that huge pages reach from the buffer's first byte to its last. Only the reservation grows:
// memory is taken only where bytes arrive.
std::size_t reservation_for(std::size_t capacity) {
  if (capacity < kHugePage) return capacity;
  constexpr std::size_t kHeader = 32;
  return ((capacity + kHeader + kHugePage - 1) & ~(kHugePage - 1)) - kHeader;
}

// 2 MiB pages where the system allows: 64 of them for 128 MiB instead of 32,768 small ones, each
// of which costs a fault (under some hypervisors, a very slow one) when the bytes first reach it.
// Only a hint: where it is refused, small pages serve.
void prefer_huge_pages(const std::uint8_t* data, std::size_t reserved) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t page = page_size();
  // The buffer's pages are those of its first and last bytes and all between; a 2 MiB page that
  // reaches past them may belong to something else.
  const std::uintptr_t mapped = begin & ~(page - 1);
  const std::uintptr_t mapped_end = (begin + reserved + page - 1) & ~(page - 1);
  const std::uintptr_t down = begin & ~(kHugePage - 1);
  const std::uintptr_t first = down == mapped ? down : (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = mapped_end & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace

ArrivingBody::ArrivingBody(std::size_t capacity, BodyHashing hashing) : capacity_(capacity), hashing_(hashing) {
  bytes_.reserve(reservation_for(capacity));
  base_ = bytes_.data();
  prefer_huge_pages(base_, bytes_.capacity());
  if (hashing == BodyHashing::Sha256AndPrehash) prehash_.emplace();
}

Result<std::unique_ptr<ArrivingBody>, int> ArrivingBody::create(std::size_t capacity, BodyHashing hashing) {
  std::unique_ptr<ArrivingBody> body(new ArrivingBody(capacity, hashing));
  ArrivingBody* self = body.get();
  self->threads_.reserve(3);
  try {
    self->threads_.emplace_back([self] {
      name_thread("zel-body-ready");
      self->run_preparing();
    });
    if (hashing != BodyHashing::None) {
      self->threads_.emplace_back([self] {
        name_thread("zel-body-sha256");
        self->hash_along(self->sha256_);
      });
    }
    if (self->prehash_) {
      self->threads_.emplace_back([self] {
        name_thread("zel-body-blake2");
        self->hash_along(*self->prehash_);
      });
    }
  } catch (const std::system_error& refused) {
    // The body goes here, and with it the threads already made: they are told and joined first.
    return unexpected(refused.code().value());
  }
  return body;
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
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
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

// One digest's thread: it hashes the bytes in place as they are handed over, a piece at a time,
// until the last of them or until the body is abandoned.
template <class Digest>
void ArrivingBody::hash_along(Digest& digest) {
  std::size_t hashed = 0;
  while (true) {
    std::size_t ready = 0;
    {
      std::unique_lock lock(mutex_);
      woken_.wait(lock, [&] { return abandoned_ || last_ || ready_ > hashed; });
      if (abandoned_ || (last_ && ready_ == hashed)) return;
      ready = ready_;
    }
    const std::size_t to = std::min(ready, hashed + kPiece);
    digest.update(std::span(base_ + hashed, to - hashed));
    hashed = to;
  }
}

// Makes the buffer ready below `upto` (rounded up to a huge page) in one call; where the system
// cannot, the first write to each page does it as before. Both the receiving and the preparing
// thread may call it.
void ArrivingBody::prepare(std::size_t upto) {
  std::size_t prepared = prepared_.load(std::memory_order_relaxed);
  if (upto <= prepared) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(base_);
  const std::uintptr_t page = page_size();
  const std::uintptr_t end = (begin + capacity_ + page - 1) & ~(page - 1);
  const std::uintptr_t from = (begin + prepared) & ~(page - 1);
  const std::uintptr_t to = std::min(end, (begin + upto + kHugePage - 1) & ~(kHugePage - 1));
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  const std::size_t now = std::min(capacity_, static_cast<std::size_t>(to - begin));
  while (prepared < now && !prepared_.compare_exchange_weak(prepared, now, std::memory_order_relaxed)) {
  }
}

}  // namespace zel::update

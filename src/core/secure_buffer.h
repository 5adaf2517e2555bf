// Byte and text containers for secrets (passwords, tokens, response bodies). They own
// their storage and wipe it on release and whenever they reallocate; they never hand
// their bytes to a std::string. Not thread-safe; move between threads like any value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zel {

// Overwrites memory in a way the compiler may not elide.
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator that wipes every block before returning it to the heap; reallocation
// therefore never leaves an old copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : bytes_(size) {}
  explicit SecureBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecureBuffer(SecureBuffer&&) noexcept = default;
  SecureBuffer& operator=(SecureBuffer&&) noexcept = default;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() { clear(); }

  // An explicit copy, for the rare place that must keep two.
  SecureBuffer clone() const { return SecureBuffer(std::span(bytes_)); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void resize(std::size_t n) { bytes_.resize(n); }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void append(std::string_view more) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
  }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  // Wipes the whole capacity, then empties the buffer (the storage is kept).
  void wipe() noexcept {
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  // Wipes and releases the storage.
  void clear() noexcept {
    wipe();
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>().swap(bytes_);
  }

  friend bool operator==(const SecureBuffer& a, const SecureBuffer& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// UTF-8 text held in a SecureBuffer.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view text) { buffer_.append(text); }
  explicit SecureString(SecureBuffer bytes) : buffer_(std::move(bytes)) {}
  SecureString(SecureString&&) noexcept = default;
  SecureString& operator=(SecureString&&) noexcept = default;

  SecureString clone() const { return SecureString(buffer_.clone()); }
  std::string_view view() const noexcept { return buffer_.view(); }
  std::size_t size() const noexcept { return buffer_.size(); }
  bool empty() const noexcept { return buffer_.empty(); }
  void append(std::string_view more) { buffer_.append(more); }
  void push_back(char c) { buffer_.push_back(static_cast<std::uint8_t>(c)); }
  void clear() noexcept { buffer_.clear(); }
  SecureBuffer& bytes() noexcept { return buffer_; }
  const SecureBuffer& bytes() const noexcept { return buffer_; }

  friend bool operator==(const SecureString& a, const SecureString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  SecureBuffer buffer_;
};

}  // namespace zel

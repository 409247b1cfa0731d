// Secret bytes that wipe themselves: keys and seeds in memory are overwritten
// with zeros when they are dropped, moved from or assigned over.
//
// Neither type has a text or debug form, so a secret cannot end up in a log
// line by accident. Equality is constant-time.
//
// Thread-compatible: values, no shared state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::crypto {

// Prepares libsodium once for the whole process; safe from any thread. Every
// operation of this library calls it, so callers never have to.
void init();

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;
// True when the two ranges of `size` bytes are equal, in time independent of
// their content.
bool equal_constant_time(const void* a, const void* b, std::size_t size) noexcept;

// Exactly N secret bytes.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t size = N;

  // All zeros.
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  // Exactly N bytes, or nullopt for any other length.
  static std::optional<SecretArray> from_slice(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != N) return std::nullopt;
    return SecretArray(std::span<const std::uint8_t, N>(bytes.data(), N));
  }

  SecretArray(const SecretArray&) noexcept = default;
  SecretArray& operator=(const SecretArray&) noexcept = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() noexcept { return bytes_; }
  // For interfaces that take a plain array by reference (no copy is made).
  const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }

  void clear() noexcept { wipe(bytes_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return equal_constant_time(a.bytes_.data(), b.bytes_.data(), N);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A 32-byte key or seed.
using SecretKey32 = SecretArray<32>;

// Secret bytes of any length (a link's text, a value read from a secret store).
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // `size` zero bytes, to be filled through mutable_bytes().
  explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}

  SecretBuffer(const SecretBuffer&) = default;
  SecretBuffer& operator=(const SecretBuffer& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBuffer() { clear(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Wipes and empties the buffer.
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return a.bytes_.size() == b.bytes_.size() &&
           equal_constant_time(a.bytes_.data(), b.bytes_.data(), a.bytes_.size());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace platform::crypto

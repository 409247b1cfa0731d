// Bytes: an immutable, shareable byte buffer that is handed on without copying.
//
// A `Bytes` is a view of bytes kept alive by a shared owner; copies and slices share the
// owner. The bytes never change once made, so values may cross threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

class Bytes {
 public:
  Bytes() = default;

  // Takes the vector over; no copy.
  static Bytes from_vector(std::vector<std::uint8_t>&& v) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    Bytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  static Bytes copy_from(std::span<const std::uint8_t> s) {
    return from_vector(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Bytes that live elsewhere for as long as `owner` does.
  static Bytes from_owner(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // The bytes [offset, offset + length), sharing this buffer. Requires offset + length <= size().
  Bytes slice(std::size_t offset, std::size_t length) const {
    Bytes b = *this;
    b.data_ = data_ + offset;
    b.size_ = length;
    return b;
  }
  Bytes slice(std::size_t offset) const { return slice(offset, size_ - offset); }

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::net

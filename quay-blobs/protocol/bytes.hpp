// Bytes: an immutable, shared byte buffer. Copies and slices share the storage,
// so data moves through requests, channels and items without being copied.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quay_blobs::protocol {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> data)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))),
        offset_(0),
        size_(owner_->size()) {}
  // Shares a buffer someone else made; no copy.
  explicit Bytes(std::shared_ptr<const std::vector<std::uint8_t>> shared)
      : owner_(std::move(shared)), offset_(0), size_(owner_ ? owner_->size() : 0) {}
  static Bytes copy_of(std::span<const std::uint8_t> data) { return Bytes({data.begin(), data.end()}); }
  static Bytes copy_of(std::string_view text) {
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  // A view of [offset, offset + len) sharing this buffer; the caller keeps it in range.
  Bytes slice(std::size_t offset, std::size_t len) const {
    Bytes out = *this;
    out.offset_ += offset;
    out.size_ = len;
    return out;
  }
  // The address of the shared storage (for telling buffers apart in logs).
  const void* storage_address() const { return owner_ ? owner_->data() : nullptr; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && std::equal(a.span().begin(), a.span().end(), b.span().begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quay_blobs::protocol

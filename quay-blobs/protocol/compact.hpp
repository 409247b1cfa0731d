// The compact encoding that store requests (and the items framed like them) use
// when they cross a byte stream: unsigned LEB128 numbers, byte strings as a
// LEB128 length and the bytes, one byte for bools and small enumerations, fixed
// arrays (hashes) as their raw bytes.
//
// Encoding is written once, against a sink, and run twice: against a counter to
// learn the exact size, then against the output. So the length prefix written
// before a body always equals the body's length.
//
// Decoding reads from a byte span and never reserves room for more items than
// bytes remain, whatever count the input declares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace quay_blobs::protocol {

// The largest body of a request or item on a byte stream.
inline constexpr std::uint64_t max_message_size = 16 * 1024 * 1024;

// Bytes of the LEB128 form of `v`: 1 to 10.
constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Counts what a writer would write.
class CountingSink {
 public:
  void put(std::uint8_t) { ++size_; }
  void put(const std::uint8_t*, std::size_t n) { size_ += n; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Appends to a byte container with push_back/insert (std::vector, InlineBuffer).
template <class Buffer>
class AppendSink {
 public:
  explicit AppendSink(Buffer& out) : out_(out) {}
  void put(std::uint8_t b) { out_.push_back(b); }
  void put(const std::uint8_t* p, std::size_t n) { out_.append(p, n); }

 private:
  Buffer& out_;
};

template <class Sink>
class CompactWriter {
 public:
  explicit CompactWriter(Sink& sink) : sink_(sink) {}

  void u8(std::uint8_t b) { sink_.put(b); }
  void boolean(bool b) { sink_.put(b ? 1 : 0); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      sink_.put(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    sink_.put(static_cast<std::uint8_t>(v));
  }
  void raw(std::span<const std::uint8_t> bytes) { sink_.put(bytes.data(), bytes.size()); }
  // LEB128 length, then the bytes.
  void bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    raw(b);
  }
  void bytes(std::string_view s) {
    bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

 private:
  Sink& sink_;
};

// Why a compact decoding failed.
enum class DecodeFailure {
  UnexpectedEnd,  // the input ended before the value did
  BadVarint,      // a number ran past 10 bytes or past 64 bits
  BadValue,       // a value outside its range (a bool not 0 or 1, a zero count, ...)
  TooLarge,       // a declared length above the 16 MiB limit
};
std::string_view decode_failure_text(DecodeFailure f);

class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  std::expected<std::uint8_t, DecodeFailure> u8() {
    if (at_end()) return std::unexpected(DecodeFailure::UnexpectedEnd);
    return in_[pos_++];
  }
  std::expected<bool, DecodeFailure> boolean() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeFailure::BadValue);
    return *b == 1;
  }
  std::expected<std::uint64_t, DecodeFailure> varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_end()) return std::unexpected(DecodeFailure::UnexpectedEnd);
      const std::uint8_t b = in_[pos_++];
      // The tenth byte holds bit 63 alone.
      if (i == 9 && b > 1) return std::unexpected(DecodeFailure::BadVarint);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(DecodeFailure::BadVarint);
  }
  // `n` raw bytes, viewed in place.
  std::expected<std::span<const std::uint8_t>, DecodeFailure> raw(std::size_t n) {
    if (remaining() < n) return std::unexpected(DecodeFailure::UnexpectedEnd);
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A LEB128 length, then that many bytes, viewed in place.
  std::expected<std::span<const std::uint8_t>, DecodeFailure> bytes() {
    auto n = varint();
    if (!n) return std::unexpected(n.error());
    if (*n > remaining()) return std::unexpected(DecodeFailure::UnexpectedEnd);
    return raw(static_cast<std::size_t>(*n));
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// A byte buffer that keeps its first N bytes in place and grows on the heap
// beyond that.
template <std::size_t N>
class InlineBuffer {
 public:
  InlineBuffer() = default;
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  void push_back(std::uint8_t b) {
    reserve(size_ + 1);
    data()[size_++] = b;
  }
  void append(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::memcpy(data() + size_, p, n);
    size_ += n;
  }
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    std::vector<std::uint8_t> grown(std::max(n, capacity() * 2));
    std::memcpy(grown.data(), data(), size_);
    heap_ = std::move(grown);
  }
  void clear() { size_ = 0; }

  std::uint8_t* data() { return heap_.empty() ? local_ : heap_.data(); }
  const std::uint8_t* data() const { return heap_.empty() ? local_ : heap_.data(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return heap_.empty() ? N : heap_.size(); }
  bool on_heap() const { return !heap_.empty(); }
  std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

 private:
  std::uint8_t local_[N]{};
  std::vector<std::uint8_t> heap_;
  std::size_t size_ = 0;
};

// Lets AppendSink write into a std::vector too.
struct VectorAppend {
  std::vector<std::uint8_t>& v;
  void push_back(std::uint8_t b) { v.push_back(b); }
  void append(const std::uint8_t* p, std::size_t n) { v.insert(v.end(), p, p + n); }
};

}  // namespace quay_blobs::protocol

// The shared value types the store protocol is written in terms of.
//
// PENDING: minimal stand-ins until the hash, tag and range types land; then this
// header only re-exports them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <initializer_list>
#include <stdexcept>

#include "platform/bao/range_set.hpp"

namespace quay_blobs::protocol {

class Hash {
 public:
  Hash() = default;
  explicit Hash(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  static Hash from_bytes(std::span<const std::uint8_t> b) {
    Hash h;
    std::memcpy(h.bytes_.data(), b.data(), 32);
    return h;
  }
  const std::array<std::uint8_t, 32>& as_bytes() const { return bytes_; }
  std::string to_hex() const {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes_) {
      s += d[b >> 4];
      s += d[b & 15];
    }
    return s;
  }
  std::string debug() const { return "Hash(" + to_hex() + ")"; }
  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };
inline std::string blob_format_debug(BlobFormat f) { return f == BlobFormat::Raw ? "Raw" : "HashSeq"; }

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  friend bool operator==(const HashAndFormat&, const HashAndFormat&) = default;
  std::string debug() const {
    std::string out = "(";
    out += hash.to_hex();
    out += ", ";
    out += blob_format_debug(format);
    out += ')';
    return out;
  }
};

class Tag {
 public:
  Tag() = default;
  explicit Tag(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
  std::string debug() const;

 private:
  std::string bytes_;
};

using Scope = std::uint64_t;
inline std::string scope_debug(Scope s) { return s == 0 ? "Global" : "Scope(" + std::to_string(s) + ")"; }

using ChunkRanges = platform::bao::ChunkRanges;
using ByteRanges = platform::bao::ByteRanges;

// A range set from boundaries the caller knows to increase strictly; throws
// std::invalid_argument when they do not.
template <class Set = ChunkRanges>
Set ranges_from_boundaries(std::span<const std::uint64_t> b) {
  auto s = Set::from_boundaries(b);
  if (!s) throw std::invalid_argument("range set boundaries must increase strictly");
  return std::move(*s);
}
template <class Set = ChunkRanges>
Set ranges_from_boundaries(std::initializer_list<std::uint64_t> b) {
  return ranges_from_boundaries<Set>(std::span<const std::uint64_t>(b.begin(), b.size()));
}

class TempTag {
 public:
  explicit TempTag(HashAndFormat value) : value_(value) {}
  TempTag(TempTag&&) = default;
  TempTag& operator=(TempTag&&) = default;
  const HashAndFormat& hash_and_format() const { return value_; }

 private:
  HashAndFormat value_;
};

}  // namespace quay_blobs::protocol

template <>
struct std::hash<quay_blobs::protocol::Hash> {
  std::size_t operator()(const quay_blobs::protocol::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.as_bytes().data(), sizeof v);
    return v;
  }
};

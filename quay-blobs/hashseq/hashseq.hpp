// HashSeq: the content of a blob of format HashSeq, a concatenation of whole
// 32-byte hashes and nothing else. n × 32 bytes hold n hashes, the first at
// bytes 0 to 31; the empty content holds none. Content of any other length is
// refused with "invalid hash sequence".
//
// A value; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace quay_blobs::hashseq {

using quay_blobs::hash::Hash;

// Content that is not a whole number of hashes.
class InvalidHashSeq final : public platform::error::Error {
 public:
  std::string message() const override { return "invalid hash sequence"; }
  std::string debug() const override { return "InvalidHashSeq"; }
};

class HashSeq {
 public:
  HashSeq() = default;
  explicit HashSeq(std::span<const Hash> hashes);

  // Reads content; refuses a length that is not a multiple of 32.
  static std::expected<HashSeq, InvalidHashSeq> parse(std::span<const std::uint8_t> content);

  std::size_t size() const { return bytes_.size() / Hash::size; }
  bool empty() const { return bytes_.empty(); }
  Hash operator[](std::size_t i) const;
  // The i-th hash, or nothing past the end.
  std::optional<Hash> get(std::size_t i) const;
  std::vector<Hash> hashes() const;
  // The content: the hashes' bytes, in order.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  friend bool operator==(const HashSeq&, const HashSeq&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The i-th hash of content read in place, without copying it; nothing past
// the end or when the content is no hash sequence.
std::optional<Hash> hash_seq_get(std::span<const std::uint8_t> content, std::size_t i);

}  // namespace quay_blobs::hashseq

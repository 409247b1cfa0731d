/*
 * Stores a hash sequence as one flat byte vector and cuts hashes out of it by position. Indexing
 * only asserts its bound, while `get` checks it first and then indexes.
 */
#include "quay-blobs/hashseq/hashseq.hpp"

#include <cassert>

namespace quay_blobs::hashseq {

HashSeq::HashSeq(std::span<const Hash> hashes) {
  bytes_.reserve(hashes.size() * Hash::size);
  for (const Hash& h : hashes) bytes_.insert(bytes_.end(), h.as_bytes().begin(), h.as_bytes().end());
}

std::expected<HashSeq, InvalidHashSeq> HashSeq::parse(std::span<const std::uint8_t> content) {
  // Checked before copying, so `size()` can divide without a remainder; empty content passes and
  // holds no hashes.
  if (content.size() % Hash::size != 0) return std::unexpected(InvalidHashSeq{});
  HashSeq seq;
  seq.bytes_.assign(content.begin(), content.end());
  return seq;
}

Hash HashSeq::operator[](std::size_t i) const {
  assert(i < size());
  return Hash::from_bytes(std::span(bytes_).subspan(i * Hash::size, Hash::size));
}

std::optional<Hash> HashSeq::get(std::size_t i) const {
  if (i >= size()) return std::nullopt;
  return (*this)[i];
}

std::vector<Hash> HashSeq::hashes() const {
  std::vector<Hash> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::optional<Hash> hash_seq_get(std::span<const std::uint8_t> content, std::size_t i) {
  // The whole length must fit, even if hash `i` itself is intact: 33 bytes give nothing for index
  // 0.
  if (content.size() % Hash::size != 0 || i >= content.size() / Hash::size) return std::nullopt;
  return Hash::from_bytes(content.subspan(i * Hash::size, Hash::size));
}

}  // namespace quay_blobs::hashseq

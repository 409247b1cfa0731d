/*
 * Maps a blob hash to the lowest entry number that carries it, through an open-addressed table.
 * Construction mixes a hash down to a starting slot and walks forward to a free one; lookup
 * repeats that walk and stops at a match or a free slot. The two must keep the same mixing and
 * step, or stored entries would not be found.
 */
#include "lumbrel-core/manifest/index/entry_index.hpp"

#include <bit>
#include <cstring>

namespace lumbrel_core::manifest {

namespace {

// All 32 bytes count: a hash made up by hand may differ in its last byte only.
std::size_t slot_of(const std::array<std::uint8_t, 32>& hash, std::size_t mask) {
  std::uint64_t words[4];
  std::memcpy(words, hash.data(), sizeof words);
  std::uint64_t h = words[0] ^ (words[1] * 0x9e3779b97f4a7c15ull) ^ (words[2] * 0xbf58476d1ce4e5b9ull) ^
                    (words[3] * 0x94d049bb133111ebull);
  h ^= h >> 31;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h) & mask;
}

}  // namespace

// A null manifest counts as zero entries. The pointer is copied, not moved, because both arguments
// read it and their order of evaluation is unspecified.
EntryIndex::EntryIndex(std::shared_ptr<const Manifest> manifest)
    : EntryIndex(manifest, manifest ? manifest->entries.size() : 0) {}

EntryIndex::EntryIndex(std::shared_ptr<const Manifest> manifest, std::size_t count) : manifest_(std::move(manifest)) {
  if (!manifest_) return;
  const auto& entries = manifest_->entries;
  const std::size_t n = std::min(count, entries.size());
  if (n == 0) return;
  // At least twice as many slots as entries, so a free slot ends any walk, and a power of two, so
  // the mask can wrap it: 3 entries give 8 slots, 5 give 16.
  slots_.assign(std::bit_ceil(2 * n), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& hash = entries[i].hash;
    for (std::size_t at = slot_of(hash, mask);; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = static_cast<std::uint32_t>(i + 1);
        ++count_;
        break;
      }
      if (entries[slots_[at] - 1].hash == hash) break;  // an earlier entry has it
    }
  }
}

std::optional<std::uint32_t> EntryIndex::find(const std::array<std::uint8_t, 32>& hash) const {
  if (slots_.empty()) return std::nullopt;
  const auto& entries = manifest_->entries;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slot_of(hash, mask);; at = (at + 1) & mask) {
    const std::uint32_t s = slots_[at];
    if (s == 0) return std::nullopt;
    if (entries[s - 1].hash == hash) return s - 1;
  }
}

}  // namespace lumbrel_core::manifest

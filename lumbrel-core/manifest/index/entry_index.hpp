// The entries of one manifest by their blob hash: for each hash, the first
// entry that has it. It keeps only entry numbers (four bytes a slot, at most
// half the slots used); the hashes are read from the manifest it was made
// over, which it shares. A large tree's table of hashes would otherwise hold
// every hash a second time, with a node of its own for each.
//
// Made once, then read only: share it read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumbrel-core/manifest/types/manifest_types.hpp"

namespace lumbrel_core::manifest {

class EntryIndex {
 public:
  EntryIndex() = default;
  // Over the first `count` entries of `manifest` (all of them when larger).
  EntryIndex(std::shared_ptr<const Manifest> manifest, std::size_t count);
  explicit EntryIndex(std::shared_ptr<const Manifest> manifest);

  // The first entry whose blob hash is `hash`.
  std::optional<std::uint32_t> find(const std::array<std::uint8_t, 32>& hash) const;
  bool contains(const std::array<std::uint8_t, 32>& hash) const { return find(hash).has_value(); }
  // Distinct hashes indexed.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::shared_ptr<const Manifest> manifest_;
  std::vector<std::uint32_t> slots_;  // entry number + 1; 0 is a free slot
  std::size_t count_ = 0;
};

}  // namespace lumbrel_core::manifest

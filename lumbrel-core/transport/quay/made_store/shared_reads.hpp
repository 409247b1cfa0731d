// Work on a made file that exports side by side want at the same time, done
// once for all of them: a chunk being read and sealed, a chunk group being
// checked, a small blob being made whole. Receivers that fetch one coffer in
// step all miss the checked groups at once; without this each would read and
// seal the same bytes. An export that finds the same work under way waits for
// it and takes its result; when that work fails, it does the work itself and
// meets the failure where it belongs.
//
// Only exports of the same file as opened (its `MadeFileKey`) share. A
// shared sealed chunk is made bytes like any other: the walk that takes it
// still checks every group against the tree before any of it leaves.
//
// Whoever holds a piece of work is running it: work is held only around
// reading, sealing or checking, and one waits only on a different kind (a
// whole blob on its groups, a group on its chunks, a chunk on nothing), so
// waits always end. Thread-safe; waits block: blocking threads only.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumbrel-core/transport/quay/made_store/checked_groups.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::transport::quay::made_store {

// At most one holder of each piece of work (a file and an index) at a time.
class Flights {
 public:
  // The piece held, until released or dropped.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return flights_ != nullptr; }
    void release();

   private:
    friend class Flights;
    Ticket(Flights* flights, MadeWorkKey key) : flights_(flights), key_(std::move(key)) {}
    Flights* flights_ = nullptr;
    MadeWorkKey key_;
  };

  // Waits while another holds (`key`, `index`), then holds it. A caller
  // looks again for the work's result once it holds it: it may have been
  // done just before.
  Ticket hold(const MadeFileKey& key, std::uint64_t index);

 private:
  struct Shard {
    std::mutex mutex;
    std::condition_variable freed;
    std::unordered_set<MadeWorkKey, MadeWorkKeyHash> held;  // guarded by `mutex`
  };
  static constexpr std::size_t shard_count = 8;
  Shard& shard_of(const MadeWorkKey& k) { return shards_[MadeWorkKeyHash{}(k) % shard_count]; }
  void release(const MadeWorkKey& key);

  std::array<Shard, shard_count> shards_;
};

using SealedChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// Sealed chunks of made files, found by the exports of the same file for as
// long as any export still holds them (nothing is kept for their sake).
class SealedShare {
 public:
  // Chunk `k` of the file `key` sealed: as another export holds it, or made
  // by `seal` (→ std::expected<SealedChunk, IoError>) once for every export
  // that asks while it is being made.
  template <class Seal>
  auto get(const MadeFileKey& key, std::uint64_t k, Seal&& seal) -> decltype(seal()) {
    if (SealedChunk held = find(key, k)) return held;
    const Flights::Ticket making = flights_.hold(key, k);
    if (SealedChunk held = find(key, k)) return held;
    auto sealed = seal();
    if (sealed && *sealed) publish(key, k, *sealed);
    return sealed;
  }
 private:
  SealedChunk find(const MadeFileKey& key, std::uint64_t k);
  void publish(const MadeFileKey& key, std::uint64_t k, const SealedChunk& chunk);

  struct Shard {
    std::mutex mutex;
    std::unordered_map<MadeWorkKey, std::weak_ptr<const std::vector<std::uint8_t>>, MadeWorkKeyHash>
        chunks;  // guarded by `mutex`
    std::size_t sweep_at = 64;  // entries at which the gone ones are swept out
  };
  static constexpr std::size_t shard_count = 8;
  Shard& shard_of(const MadeWorkKey& k) { return shards_[MadeWorkKeyHash{}(k) % shard_count]; }

  Flights flights_;
  std::array<Shard, shard_count> shards_;
};

// The process's shared work: chunks sealed, groups checked (by made offset),
// small blobs made whole (index 0). Never freed: blocking jobs may still use
// them while the process ends.
SealedShare& sealed_share();
Flights& group_flights();
Flights& whole_blob_flights();

}  // namespace lumbrel_core::transport::quay::made_store

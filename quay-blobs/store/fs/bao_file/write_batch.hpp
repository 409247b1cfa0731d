// Writing a batch of verified data into an entry's storage, and the metadata
// change the batch calls for.
//
// A blob whose whole content arrives in one batch and fits the inline limit
// goes from memory straight to a complete entry and never gets a file; any
// other blob is on file after its first batch, and a batch whose leaves reach
// past the inline limit goes to files before anything is buffered.
//
// Synchronous, blocking file I/O, run while the caller holds the entry's lock
// with the storage taken out. The delete set's lock is taken inside (the
// entry's lock always comes first).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "quay-blobs/store/fs/bao_file/bao_file.hpp"
#include "quay-blobs/store/fs/delete_set/delete_set.hpp"

namespace quay_blobs::store::fs::bao_file {

namespace batch_item {
struct Parent {
  std::uint64_t node = 0;
  std::array<std::uint8_t, 32> left{};
  std::array<std::uint8_t, 32> right{};
};
struct Leaf {
  std::uint64_t offset = 0;
  Bytes data;
};
}  // namespace batch_item
using BaoBatchItem = std::variant<batch_item::Parent, batch_item::Leaf>;

struct BatchContext {
  Hash hash;
  const options::FsStoreOptions& options;
  delete_set::DeleteSet& delete_set;
  // A batch that completes a blob on file leaves its flush to the caller
  // (`BatchOutcome::flush`), who runs it once the entry's lock is released.
  bool defer_flush = false;
};

struct BatchOutcome {
  EntryStorage storage;
  // None, or the state (loaded form) to send to the metadata actor.
  std::optional<EntryState> meta_change;
  // The change completes a partial entry whose outboard, sizes and bitfield
  // never went to their files: there are none to delete.
  bool tree_never_on_file = false;
  // With `defer_flush`: what must be flushed before the change is recorded.
  std::optional<CompletionFlush> flush = std::nullopt;
};

// Writes `batch` (verified items, in order) proving the chunks of `update`
// (with the blob size as received). On an error the storage given is gone
// (its files closed); writes already done stay on disk.
std::expected<BatchOutcome, IoError> partial_file_write_batch(EntryStorage storage, std::span<const BaoBatchItem> batch,
                                                              const Bitfield& update, const BatchContext& ctx);

void partial_mem_write_items(PartialMemStorage& storage, std::uint64_t size, std::span<const BaoBatchItem> items);
std::expected<void, IoError> partial_file_write_items(PartialFileStorage& storage, std::uint64_t size,
                                                      std::span<const BaoBatchItem> items);
// Moves an in-memory partial blob of `size` bytes into its files, protecting
// them in the delete set first; its outboard and size record stay in memory
// when the outboard goes inline once complete. Flushes nothing.
std::expected<PartialFileStorage, IoError> partial_mem_persist(PartialMemStorage storage, std::uint64_t size,
                                                               const BatchContext& ctx);

}  // namespace quay_blobs::store::fs::bao_file

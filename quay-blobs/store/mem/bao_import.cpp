// Verified imports: parents and leaves that the sender checked against the
// blob's hash, written into the blob's partial entry until every chunk is
// there and the entry turns complete.
#include <stdexcept>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/store/fs/bao_file/bitfield.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/mem/tasks.hpp"

namespace quay_blobs::store::mem {

namespace {

namespace bitfields = quay_blobs::store::fs::bao_file;
using platform::bao::chunk_size;

constexpr std::uint64_t ceil_chunks(std::uint64_t bytes) { return bytes / chunk_size + (bytes % chunk_size != 0); }

// Where a file's written bytes are one run from 0 of at least `len` bytes.
bool holds_prefix(const SparseMemFile& f, std::uint64_t len) {
  const ByteRanges w = f.written();
  if (len == 0) return w.is_empty() || w.contains(0);
  return w.contains_range(0, len) && w.run_count() == 1;
}

// Makes a partial entry whose bitfield is complete a complete one, when its
// data and outboard have no gaps (a verified stream of the blob never leaves
// any). Otherwise it stays partial, keeping all it holds.
void complete_if_whole(MemStorage& storage, const Hash& hash) {
  auto& p = std::get<PartialMemStorage>(storage);
  const std::uint64_t size = p.bitfield.size;
  const std::uint64_t outboard_len = platform::bao::outboard_size(size);
  if (!holds_prefix(p.data, size) || !holds_prefix(p.outboard, outboard_len)) {
    LOG_WARN(log_target, "entry " + hash.to_hex() + " has every chunk but gaps in its data or outboard; kept partial");
    return;
  }
  auto data = sparse_mem_file_into_bytes(std::move(p.data));
  auto outboard = sparse_mem_file_into_bytes(std::move(p.outboard));
  // Anything written past the blob's end is not part of it.
  CompleteMemStorage complete{data->slice(0, static_cast<std::size_t>(size)),
                              outboard->slice(0, static_cast<std::size_t>(outboard_len))};
  storage = std::move(complete);
}

}  // namespace

std::expected<void, IoError> mem_apply_bao_item(const MemEntry& entry, std::uint64_t size,
                                                const protocol::BaoImportItem& item) {
  std::expected<void, IoError> result;
  entry->storage.send_if_modified([&](MemStorage& storage) {
    auto* p = std::get_if<PartialMemStorage>(&storage);
    if (p == nullptr) return false;
    if (const auto* parent = std::get_if<protocol::bao_import::Parent>(&item)) {
      if (!platform::bao::node_is_persisted(parent->node, size)) return false;
      std::array<std::uint8_t, 64> pair;
      std::copy(parent->left.as_bytes().begin(), parent->left.as_bytes().end(), pair.begin());
      std::copy(parent->right.as_bytes().begin(), parent->right.as_bytes().end(), pair.begin() + 32);
      result = p->outboard.write_at(platform::bao::pair_size * platform::bao::pre_order_index(parent->node, size), pair);
      // Parents never change what the entry holds: nobody is woken.
      return false;
    }
    const auto& leaf = std::get<protocol::bao_import::Leaf>(item);
    result = p->data.write_at(leaf.offset, leaf.data.span());
    if (!result) return false;
    const std::uint64_t end = leaf.offset + leaf.data.size();
    std::uint64_t lo = ceil_chunks(leaf.offset);
    std::uint64_t hi = ceil_chunks(end);
    // The empty blob's one leaf is empty, and it is the whole blob.
    if (size == 0 && leaf.offset == 0) hi = 1;
    const ChunkRanges added = lo < hi ? ChunkRanges::range(lo, hi) : ChunkRanges();
    const Bitfield update = protocol::bitfield_from_ranges(added, size);
    const auto merged = bitfields::bitfield_state(p->bitfield, update);
    const bool changed = !std::holds_alternative<bitfields::update_result::NoOp>(merged);
    if (bitfields::bitfield_update_new_state(merged).complete) complete_if_whole(storage, entry->hash);
    return changed;
  });
  return result;
}

asio::awaitable<MemTaskResult> mem_import_bao_task(MemEntry entry, api::ImportBaoMsg msg) {
  const std::uint64_t size = msg.request.size;
  while (auto run = co_await msg.updates.recv()) {
    for (const auto& item : *run) {
      auto applied = mem_apply_bao_item(entry, size, item);
      // Only a leaf past the largest offset is refused: the task ends as a
      // failed one, and what was written stays.
      if (!applied) throw std::invalid_argument("verified import: " + applied.error().message());
    }
  }
  (void)std::move(msg.reply).send(protocol::UnitResult());
  co_return task_result::Unit{};
}

}  // namespace quay_blobs::store::mem

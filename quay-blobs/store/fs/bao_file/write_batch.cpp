#include "quay-blobs/store/fs/bao_file/write_batch.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace quay_blobs::store::fs::bao_file {

namespace {
constexpr std::string_view batch_log_target = "quay_blobs::store::fs::bao_file";
namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
using delete_set::BlobFilePart;

std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

std::uint64_t size_slot(std::uint64_t leaf_offset) { return (leaf_offset / platform::bao::group_size) * 8; }

// Large blobs arrive faster than the disk flushes them on its own schedule,
// and the whole file is flushed once the blob completes: starting the flush
// of each 8 MiB window as soon as a run of writes finishes it keeps that
// last wait short.
constexpr std::uint64_t writeback_window = 8u << 20;
// Even with the data on its way, that last flush waits for the file system
// to commit everything the blob's writes changed, which for a large blob is a
// long wait. So every 128 MiB the file is also flushed in the background,
// and the commits come piecemeal while the blob still arrives.
constexpr std::uint64_t windows_per_background_sync = 16;

void start_background_sync(const File& file) {
  auto runtime = platform::runtime::Handle::try_current();
  if (!runtime) return;
  // A file description of its own: a write error that this flush reports is
  // then still reported to the store's own descriptor by the flush at
  // completion, instead of being taken by this one.
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
  File again(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!again.is_open()) return;
  runtime->spawn_blocking([again = std::move(again)] { (void)::fdatasync(again.fd()); }).detach();
}

void start_writeback(const File& file, std::uint64_t from, std::uint64_t to) {
  // The window `to` lies in is not finished yet.
  for (std::uint64_t w = from / writeback_window; w < to / writeback_window; ++w) {
    // Only a hint: a file system that cannot do it flushes later.
    (void)::sync_file_range(file.fd(), static_cast<off_t>(w * writeback_window), static_cast<off_t>(writeback_window),
                            SYNC_FILE_RANGE_WRITE);
    if (w % windows_per_background_sync == windows_per_background_sync - 1) start_background_sync(file);
  }
}

// Writes that follow each other in one file, gathered and written with one
// call; the bytes must stay put until `flush`.
class RunWriter {
 public:
  // With `writeback`, each run written starts the flush of the windows it finishes.
  explicit RunWriter(const File& file, bool writeback = false) : file_(file), writeback_(writeback) {}

  std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (!parts_.empty() && (offset != end_ || parts_.size() == max_parts)) {
      if (auto r = flush(); !r) return r;
    }
    if (parts_.empty()) start_ = end_ = offset;
    parts_.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    end_ += bytes.size();
    return {};
  }

  std::expected<void, IoError> flush() {
    std::size_t next = 0;
    std::uint64_t at = start_;
    while (next < parts_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(parts_.size() - next, max_parts));
      const ssize_t n = ::pwritev(file_.fd(), parts_.data() + next, count, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      // No write-zero kind among the portable kinds: Other with the same words.
      if (n == 0) return std::unexpected(IoError(platform::error::IoErrorKind::Other, "failed to write whole buffer"));
      at += static_cast<std::uint64_t>(n);
      // Step over what went out, cutting into a part written only in part.
      auto left = static_cast<std::size_t>(n);
      while (left > 0 && left >= parts_[next].iov_len) left -= parts_[next++].iov_len;
      if (left > 0) {
        parts_[next].iov_base = static_cast<std::uint8_t*>(parts_[next].iov_base) + left;
        parts_[next].iov_len -= left;
      }
    }
    if (writeback_ && !parts_.empty()) start_writeback(file_, start_, end_);
    parts_.clear();
    return {};
  }

 private:
  static constexpr std::size_t max_parts = 1024;  // IOV_MAX on Linux
  const File& file_;
  bool writeback_ = false;
  std::vector<iovec> parts_;
  std::uint64_t start_ = 0, end_ = 0;
};

std::expected<void, IoError> write_ranges(const SparseMemFile& mem, const File& file) {
  std::expected<void, IoError> result;
  mem.for_each_range([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (result) result = write_all_at(file, offset, bytes);
  });
  return result;
}

// The memory form made complete: inline or in fresh owned files, by the limits.
std::expected<std::pair<CompleteStorage, EntryState>, IoError> mem_into_complete(PartialMemStorage m,
                                                                                 const BatchContext& ctx) {
  const std::uint64_t size = m.bitfield.size;
  CompleteStorage out;
  entry_state::Complete state;
  if (size > ctx.options.max_data_inlined) {
    auto f = open_read_write(options::data_path(ctx.options, ctx.hash));
    if (!f) return std::unexpected(f.error());
    if (auto r = write_ranges(m.data, *f); !r) return std::unexpected(r.error());
    if (auto r = f->sync_all(); !r) return std::unexpected(r.error());
    out.data = DataFile{std::move(*f), size};
    state.data_location = dl::Owned{size};
  } else {
    std::vector<std::uint8_t> bytes(m.data.buffer().begin(),
                                    m.data.buffer().begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(size, m.data.buffer().size())));
    bytes.resize(static_cast<std::size_t>(size));
    Bytes b(std::move(bytes));
    out.data = b;
    state.data_location = dl::Inline{b};
  }
  const std::uint64_t o = platform::bao::outboard_size(size);
  if (o > ctx.options.max_outboard_inlined) {
    auto f = open_read_write(options::outboard_path(ctx.options, ctx.hash));
    if (!f) return std::unexpected(f.error());
    if (auto r = write_ranges(m.outboard, *f); !r) return std::unexpected(r.error());
    if (auto r = f->sync_all(); !r) return std::unexpected(r.error());
    out.outboard = std::move(*f);
    state.outboard_location = ol::Owned{};
  } else if (o > 0) {
    std::vector<std::uint8_t> bytes(m.outboard.buffer().begin(),
                                    m.outboard.buffer().begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(o, m.outboard.buffer().size())));
    bytes.resize(static_cast<std::size_t>(o));
    Bytes b(std::move(bytes));
    out.outboard = b;
    state.outboard_location = ol::Inline{b};
  } else {
    out.outboard = Bytes();
    state.outboard_location = ol::NotNeeded{};
  }
  // The row about to say complete names files made just now.
  if (std::holds_alternative<dl::Owned>(state.data_location) || std::holds_alternative<ol::Owned>(state.outboard_location)) {
    if (auto r = sync_folder(ctx.options.data_dir); !r) return std::unexpected(r.error());
  }
  return std::pair<CompleteStorage, EntryState>(std::move(out), EntryState(std::move(state)));
}

std::expected<BatchOutcome, IoError> complete_from_file(PartialFileStorage f, std::uint64_t size, const BatchContext& ctx) {
  // A tree held in memory goes to files now only when the outboard stays owned.
  const bool tree_never_on_file =
      f.in_memory && platform::bao::outboard_size(size) <= ctx.options.max_outboard_inlined;
  std::optional<CompletionFlush> flush;
  if (ctx.defer_flush) flush.emplace();
  auto c = partial_file_into_complete(std::move(f), ctx.hash, size, ctx.options, flush ? &*flush : nullptr);
  if (!c) return std::unexpected(c.error());
  return BatchOutcome{std::move(c->first), std::move(c->second), tree_never_on_file, std::move(flush)};
}

EntryState partial_change(const BitfieldState& s) { return entry_state::Partial{s.validated_size}; }

// Where the batch's last persisted parent ends in the outboard of a blob of `size` bytes.
std::uint64_t batch_record_end(std::span<const BaoBatchItem> batch, std::uint64_t size) {
  std::uint64_t end = 0;
  for (const auto& item : batch) {
    if (const auto* p = std::get_if<batch_item::Parent>(&item); p && platform::bao::node_is_persisted(p->node, size)) {
      end = std::max<std::uint64_t>(end, 64 * (platform::bao::pre_order_index(p->node, size) + 1));
    }
  }
  return end;
}

// Whether an outboard of a blob of `size` bytes, reaching `record_end` so
// far, stays in memory until the blob completes: it goes inline then.
bool tree_stays_in_memory(std::uint64_t size, std::uint64_t record_end, const BatchContext& ctx) {
  return platform::bao::outboard_size(size) <= ctx.options.max_outboard_inlined &&
         record_end <= ctx.options.max_outboard_inlined;
}

// A tree held in memory that this batch would take past the inline limit
// (a sender's size claim can differ between requests) goes to its files first.
std::expected<void, IoError> make_room_for(PartialFileStorage& f, std::span<const BaoBatchItem> batch,
                                           std::uint64_t size, const BatchContext& ctx) {
  if (!f.in_memory || tree_stays_in_memory(size, batch_record_end(batch, size), ctx)) return {};
  return tree_to_files(f, ctx.hash, ctx.options);
}

// A parent pair into an outboard held in memory, where the tree keeps it.
void write_parent(SparseMemFile& outboard, const batch_item::Parent& p, std::uint64_t size) {
  if (!platform::bao::node_is_persisted(p.node, size)) return;
  std::array<std::uint8_t, 64> pair{};
  std::copy(p.left.begin(), p.left.end(), pair.begin());
  std::copy(p.right.begin(), p.right.end(), pair.begin() + 32);
  (void)outboard.write_at(64 * platform::bao::pre_order_index(p.node, size), pair);
}

}  // namespace

void partial_mem_write_items(PartialMemStorage& m, std::uint64_t size, std::span<const BaoBatchItem> items) {
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<batch_item::Leaf>(&item)) {
      if (leaf->offset >= m.size_info.offset) m.size_info = SizeInfo{leaf->offset, size};
      (void)m.data.write_at(leaf->offset, leaf->data.span());
    } else {
      write_parent(m.outboard, std::get<batch_item::Parent>(item), size);
    }
  }
}

std::expected<void, IoError> partial_file_write_items(PartialFileStorage& f, std::uint64_t size,
                                                      std::span<const BaoBatchItem> items) {
  if (f.in_memory) {
    // The data to its file, the tree to memory, as the memory form does.
    RunWriter data(f.data, true);
    SizeInfo& info = f.in_memory->size_info;
    for (const auto& item : items) {
      if (const auto* leaf = std::get_if<batch_item::Leaf>(&item)) {
        if (leaf->offset >= info.offset) info = SizeInfo{leaf->offset, size};
        if (auto r = data.write(leaf->offset, leaf->data.span()); !r) return r;
      } else {
        write_parent(f.in_memory->outboard, std::get<batch_item::Parent>(item), size);
      }
    }
    return data.flush();
  }
  // Neighbouring writes to one file go out as one vectored write: a stream
  // sends parents in the outboard's own order and leaves one after another.
  RunWriter data(f.data, true), sizes(f.sizes), outboard(f.outboard);
  const auto size_bytes = le64(size);
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<batch_item::Leaf>(&item)) {
      LOG_TRACE(batch_log_target, "write_batch f=File { fd: " + std::to_string(f.data.fd()) + " } o=" +
                                std::to_string(leaf->offset) + " l=" + std::to_string(leaf->data.size()));
      if (auto r = data.write(leaf->offset, leaf->data.span()); !r) return r;
      if (auto r = sizes.write(size_slot(leaf->offset), size_bytes); !r) return r;
    } else {
      const auto& p = std::get<batch_item::Parent>(item);
      if (!platform::bao::node_is_persisted(p.node, size)) continue;
      const std::uint64_t at = 64 * platform::bao::pre_order_index(p.node, size);
      if (auto r = outboard.write(at, p.left); !r) return r;
      if (auto r = outboard.write(at + 32, p.right); !r) return r;
    }
  }
  for (RunWriter* w : {&data, &sizes, &outboard}) {
    if (auto r = w->flush(); !r) return r;
  }
  return {};
}

std::expected<PartialFileStorage, IoError> partial_mem_persist(PartialMemStorage m, std::uint64_t size,
                                                               const BatchContext& ctx) {
  ctx.delete_set.protect(ctx.hash, {BlobFilePart::Data, BlobFilePart::Outboard, BlobFilePart::Sizes, BlobFilePart::Bitfield});
  auto data = open_read_write(options::data_path(ctx.options, ctx.hash));
  if (!data) return std::unexpected(data.error());
  if (tree_stays_in_memory(size, m.outboard.buffer().size(), ctx)) {
    if (auto r = write_ranges(m.data, *data); !r) return std::unexpected(r.error());
    return PartialFileStorage{std::move(m.bitfield), std::move(*data), File(), File(),
                              TreeInMemory{std::move(m.outboard), m.size_info},
                              platform::fs::mark_folder_shared(ctx.options.data_dir)};
  }
  auto outboard = open_read_write(options::outboard_path(ctx.options, ctx.hash));
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_read_write(options::sizes_path(ctx.options, ctx.hash));
  if (!sizes) return std::unexpected(sizes.error());
  if (auto r = write_ranges(m.data, *data); !r) return std::unexpected(r.error());
  if (auto r = write_ranges(m.outboard, *outboard); !r) return std::unexpected(r.error());
  if (auto r = write_all_at(*sizes, size_slot(m.size_info.offset), le64(m.size_info.size)); !r) {
    return std::unexpected(r.error());
  }
  // Nothing is flushed here: a partial blob's bytes are checked against its
  // hash again when it is loaded, so bytes a power cut loses are only fetched
  // again, and its later batches are not flushed either. Completion flushes
  // the files and their folder before the row says complete; an entry put
  // away partial is flushed by its sync. The folder flush completion needs
  // is one begun after the files were made, which another blob's completion
  // has often run by then.
  return PartialFileStorage{std::move(m.bitfield), std::move(*data), std::move(*outboard), std::move(*sizes), std::nullopt,
                            platform::fs::mark_folder_shared(ctx.options.data_dir)};
}

std::expected<BatchOutcome, IoError> partial_file_write_batch(EntryStorage storage, std::span<const BaoBatchItem> batch,
                                                              const Bitfield& update, const BatchContext& ctx) {
  const std::uint64_t size = update.size;
  if (std::holds_alternative<storage::NonExisting>(storage)) storage = PartialMemStorage{};

  if (auto* mem = std::get_if<PartialMemStorage>(&storage)) {
    bool has_leaf = false;
    std::uint64_t highest_end = 0;
    // Where the batch's parents would lie in the outboard: the size is the
    // sender's word, and parents far out in a claimed huge blob must not make
    // the memory form one huge buffer. Such a batch cannot complete a blob
    // small enough to stay in memory, so it would be moved to files after it
    // anyway; it goes there first.
    std::uint64_t highest_record_end = 0;
    for (const auto& item : batch) {
      if (const auto* leaf = std::get_if<batch_item::Leaf>(&item)) {
        has_leaf = true;
        highest_end = std::max<std::uint64_t>(highest_end, leaf->offset + leaf->data.size());
      } else if (const auto& p = std::get<batch_item::Parent>(item); platform::bao::node_is_persisted(p.node, size)) {
        highest_record_end = std::max<std::uint64_t>(highest_record_end, 64 * (platform::bao::pre_order_index(p.node, size) + 1));
      }
    }
    if ((has_leaf && highest_end > ctx.options.max_data_inlined) || highest_record_end > ctx.options.max_outboard_inlined) {
      auto file = partial_mem_persist(std::move(*mem), size, ctx);
      if (!file) return std::unexpected(file.error());
      if (auto r = make_room_for(*file, batch, size, ctx); !r) return std::unexpected(r.error());
      if (auto r = partial_file_write_items(*file, size, batch); !r) return std::unexpected(r.error());
      const BitfieldState now = bitfield_update_new_state(bitfield_state(file->bitfield, update));
      if (now.complete) return complete_from_file(std::move(*file), *now.validated_size, ctx);
      return BatchOutcome{std::move(*file), partial_change(now)};
    }
    partial_mem_write_items(*mem, size, batch);
    const BitfieldState now = bitfield_update_new_state(bitfield_state(mem->bitfield, update));
    if (now.complete) {
      auto c = mem_into_complete(std::move(*mem), ctx);
      if (!c) return std::unexpected(c.error());
      return BatchOutcome{std::move(c->first), std::move(c->second)};
    }
    auto file = partial_mem_persist(std::move(*mem), size, ctx);
    if (!file) return std::unexpected(file.error());
    return BatchOutcome{std::move(*file), partial_change(now)};
  }

  if (auto* file = std::get_if<PartialFileStorage>(&storage)) {
    if (auto r = make_room_for(*file, batch, size, ctx); !r) return std::unexpected(r.error());
    if (auto r = partial_file_write_items(*file, size, batch); !r) return std::unexpected(r.error());
    const BitfieldUpdateResult result = bitfield_state(file->bitfield, update);
    const BitfieldState& now = bitfield_update_new_state(result);
    if (now.complete) return complete_from_file(std::move(*file), *now.validated_size, ctx);
    if (const auto* major = std::get_if<update_result::MajorChange>(&result)) {
      if (!major->old_state.validated_size && major->new_state.validated_size) {
        return BatchOutcome{std::move(storage), partial_change(major->new_state)};
      }
    }
    return BatchOutcome{std::move(storage), std::nullopt};
  }
  // Initial, Loading, Complete, Poisoned: nothing is written.
  return BatchOutcome{std::move(storage), std::nullopt};
}

}  // namespace quay_blobs::store::fs::bao_file

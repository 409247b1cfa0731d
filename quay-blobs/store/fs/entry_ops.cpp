// The per-hash operations that change or watch an entry: finishing an
// import, receiving verified chunks, and observing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/bao/tree.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/store/fs/bao_file/write_batch.hpp"
#include "quay-blobs/store/fs/ops.hpp"
#include "quay-blobs/store/fs/util/stop_point.hpp"

namespace quay_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::fs::File;
using platform::log::Span;
using protocol::Bytes;
namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
using delete_set::BlobFilePart;

namespace {

std::expected<File, IoError> open_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

using bao_file::sync_path;

// Moves a temp file to its owned place, flushed first so that a power cut
// cannot leave a short file that the metadata calls complete.
std::expected<void, IoError> move_to_owned(const std::filesystem::path& temp, const std::filesystem::path& target,
                                           std::string_view what, const Span& span) {
  LOG_TRACE_IN(span, log_target, "moving temp file to owned " + std::string(what) + " location: " +
                                     platform::error::display_path(temp) + " -> " +
                                     platform::error::display_path(target));
  auto moved = sync_path(temp);
  if (moved && std::rename(temp.c_str(), target.c_str()) != 0) moved = std::unexpected(IoError::last_os_error());
  if (!moved) {
    LOG_ERROR_IN(span, log_target, "failed to move temp file " + platform::error::display_path(temp) +
                                       " to owned " + std::string(what) + " location " +
                                       platform::error::display_path(target) + ": " + moved.error().message());
  }
  return moved;
}

struct Placed {
  bao_file::CompleteStorage storage;
  entry_state::Complete state;
};

// Gives data and outboard their places and opens what the complete storage
// holds. Blocking.
std::expected<Placed, IoError> place_import(ImportEntry& entry, const options::FsStoreOptions& options,
                                            const Span& span) {
  entry_state::Complete state;
  bool renamed = false;
  util::stop_point(util::StopPoint::ImportBeforeRename);
  if (auto* t = std::get_if<import_source::TempFile>(&entry.source)) {
    renamed = true;
    if (auto r = move_to_owned(t->path, options::data_path(options, entry.hash), "data", span); !r) {
      return std::unexpected(r.error());
    }
    t->file.close();
    state.data_location = dl::Owned{t->size};
  } else if (auto* e = std::get_if<import_source::External>(&entry.source)) {
    e->file.close();
    state.data_location = dl::External{{e->path}, e->size};
  } else {
    state.data_location = dl::Inline{std::get<import_source::Memory>(entry.source).bytes};
  }
  if (const auto* path = std::get_if<std::filesystem::path>(&entry.outboard)) {
    if (auto r = move_to_owned(*path, options::outboard_path(options, entry.hash), "outboard", span); !r) {
      return std::unexpected(r.error());
    }
    renamed = true;
    state.outboard_location = ol::Owned{};
  } else if (const auto& bytes = std::get<Bytes>(entry.outboard); bytes.empty()) {
    state.outboard_location = ol::NotNeeded{};
  } else {
    state.outboard_location = ol::Inline{bytes};
  }
  // The new names themselves must be on disk before the row names them.
  if (renamed) {
    if (auto r = bao_file::sync_folder(options.data_dir); !r) return std::unexpected(r.error());
    util::stop_point(util::StopPoint::ImportAfterRename);
  }
  bao_file::CompleteStorage storage;
  if (const auto* i = std::get_if<dl::Inline>(&state.data_location)) {
    storage.data = i->bytes;
  } else if (const auto* o = std::get_if<dl::Owned>(&state.data_location)) {
    auto f = open_read_only(options::data_path(options, entry.hash));
    if (!f) return std::unexpected(f.error());
    storage.data = bao_file::DataFile{std::move(*f), o->size};
  } else {
    const auto& x = std::get<dl::External>(state.data_location);
    if (x.paths.empty()) return std::unexpected(IoError(IoErrorKind::Other, "no external data path"));
    auto f = open_read_only(x.paths.front());
    if (!f) return std::unexpected(f.error());
    storage.data = bao_file::DataFile{std::move(*f), x.size};
  }
  if (const auto* i = std::get_if<ol::Inline>(&state.outboard_location)) {
    storage.outboard = i->bytes;
  } else if (std::holds_alternative<ol::Owned>(state.outboard_location)) {
    auto f = open_read_only(options::outboard_path(options, entry.hash));
    if (!f) return std::unexpected(f.error());
    storage.outboard = std::move(*f);
  } else {
    storage.outboard = Bytes();
  }
  return Placed{std::move(storage), std::move(state)};
}

// Absent and partial storage become complete; any other is kept and the
// new handles are closed. Watchers are woken either way.
void entity_state_set_complete(EntryCell& cell, bao_file::CompleteStorage complete) {
  bao_file::EntryStorage old = bao_file::storage::Poisoned{};
  cell.storage.send_modify([&](bao_file::EntryStorage& s) {
    if (std::holds_alternative<bao_file::storage::NonExisting>(s) || std::holds_alternative<bao_file::PartialMemStorage>(s) ||
        std::holds_alternative<bao_file::PartialFileStorage>(s)) {
      old = std::exchange(s, bao_file::EntryStorage(std::move(complete)));
    }
  });
}

}  // namespace

// ---- finishing an import ----

asio::awaitable<void> finish_import(ImportEntry entry, ::quay_blobs::util::TempTag tag,
                                    api::ItemSender<protocol::ImportProgressItem> reply, EntityContext ctx) {
  namespace ip = protocol::import_progress;
  const Span span = Span(log_target, "finish_import", {{"hash", ctx.hash.to_hex().substr(0, 10)}});
  LOG_TRACE_IN(span, log_target, import_entry_debug(entry));
  co_await entity_load_state(ctx);
  if (is_empty_hash(entry.hash)) {
    ip::Done done{std::move(tag)};
    protocol::ImportProgressItem item(std::move(done));
    (void)co_await announce(reply, std::move(item));
    co_return;
  }
  // Until the row is written, no delete may take this hash's owned files;
  // one already queued is cancelled. A delete that comes meanwhile fails
  // the import.
  delete_set::PinGuard pin(ctx.global->delete_set, ctx.global->options, entry.hash);
  ctx.global->delete_set->protect(entry.hash, {BlobFilePart::Data, BlobFilePart::Outboard});
  auto held = std::make_shared<ImportEntry>(std::move(entry));
  auto place = [held, options = ctx.global->options, span] { return place_import(*held, *options, span); };
  auto placed = co_await platform::runtime::run_blocking(std::move(place));
  std::expected<void, IoError> outcome;
  if (!placed) {
    outcome = std::unexpected(placed.error());
  } else {
    entity_state_set_complete(*ctx.state, std::move(placed->storage));
    outcome = co_await meta::meta_merge_update(ctx.global->meta, ctx.hash, entry_state::EntryState(placed->state), span);
  }
  if (co_await finish_pin(pin)) {
    outcome = std::unexpected(IoError(IoErrorKind::Other, std::string(delete_set::deleted_while_received)));
    // What the entry holds is gone from the disk with the row.
    ctx.state->reset();
  }
  if (outcome) {
    ip::Done done{std::move(tag)};
    protocol::ImportProgressItem item(std::move(done));
    (void)co_await announce(reply, std::move(item));
  } else {
    ip::Error error{std::move(outcome.error())};
    protocol::ImportProgressItem item(std::move(error));
    (void)co_await announce(reply, std::move(item));
  }
}

// ---- receiving verified chunks ----

namespace {

std::uint64_t ceil_chunks(std::uint64_t bytes) {
  return bytes / platform::bao::chunk_size + (bytes % platform::bao::chunk_size != 0 ? 1 : 0);
}

IoError deleted_error() { return IoError(IoErrorKind::Other, std::string(delete_set::deleted_while_received)); }

// Whether a partial entry's files were deleted under it (by a delete
// applied before this operation began): its storage then names nothing.
bool files_gone(const bao_file::EntryStorage& storage) {
  const auto* partial = std::get_if<bao_file::PartialFileStorage>(&storage);
  if (!partial) return false;
  struct stat st {};
  return ::fstat(partial->data.fd(), &st) == 0 && st.st_nlink == 0;
}

struct ReadyBatch {
  std::vector<bao_file::BaoBatchItem> items;
  protocol::Bitfield bitfield;
};

// What one trip to the blocking pool wrote: the entry states its batches call
// for, and the failure that stopped it, if any. The changes of one trip are
// folded as they come: the metadata learns only where the trip left the
// entry, with one request instead of one per batch (a blob's first batch
// makes it partial and a later one of the same trip completes it).
struct Written {
  struct Change {
    entry_state::EntryState state;
    meta::CompletionOf completion;
  };
  std::vector<Change> changes;
  std::optional<IoError> error;

  void add(entry_state::EntryState state, bool tree_never_on_file) {
    if (!changes.empty() && std::holds_alternative<entry_state::Partial>(changes.back().state)) {
      Change& last = changes.back();
      if (std::holds_alternative<entry_state::Complete>(state)) {
        last = Change{std::move(state), meta::CompletionOf{tree_never_on_file, true}};
        return;
      }
      if (auto merged = entry_state::entry_state_union(last.state, state)) {
        last.state = std::move(*merged);
        return;
      }
      // Sizes that disagree are the metadata's to refuse: both go.
    }
    changes.push_back(Change{std::move(state), meta::CompletionOf{tree_never_on_file, false}});
  }
};

// The batches from `first` on as one: their items in order and the union of
// their chunk ranges (all carry the request's size).
ReadyBatch merge_batches(std::vector<ReadyBatch>& batches, std::size_t first) {
  ReadyBatch out{{}, protocol::Bitfield{batches[first].bitfield.size, {}}};
  for (std::size_t i = first; i < batches.size(); ++i) {
    for (auto& item : batches[i].items) out.items.push_back(std::move(item));
    out.bitfield.ranges |= batches[i].bitfield.ranges;
  }
  return out;
}

// Writes the batches in order under the entry's lock, waking its watchers
// after each write; stops at the first failure, leaving the storage
// poisoned. Once the entry is on file, the batches still waiting go in as
// one write: the files, the bitfield and the states to record come out as
// they would batch by batch, with neighbouring bytes written together. An
// entry not yet on file takes one batch at a time, since whether it stays
// in memory depends on each batch.
Written write_ready_batches(EntryCell& cell, const StoreTaskContext& global, const Hash& hash,
                            std::vector<ReadyBatch> batches) {
  Written out;
  std::optional<bao_file::CompletionFlush> flush;
  std::size_t next = 0;
  while (next < batches.size() && !out.error) {
    cell.storage.send_if_modified([&](bao_file::EntryStorage& s) {
      if (std::holds_alternative<bao_file::storage::Poisoned>(s)) {
        // An entry whose storage failed takes nothing until it is loaded again.
        out.error = IoError(IoErrorKind::Other, "write batch failed");
        return false;
      }
      std::optional<ReadyBatch> merged;
      if (std::holds_alternative<bao_file::PartialFileStorage>(s) && batches.size() - next > 1) {
        merged = merge_batches(batches, next);
      }
      const ReadyBatch& batch = merged ? *merged : batches[next];
      next = merged ? batches.size() : next + 1;
      bao_file::EntryStorage taken = std::exchange(s, bao_file::storage::Poisoned{});
      bao_file::BatchContext bctx{hash, *global.options, *global.delete_set, true};
      auto written = bao_file::partial_file_write_batch(std::move(taken), batch.items, batch.bitfield, bctx);
      if (!written) {
        out.error = IoError(IoErrorKind::Other, "write batch failed");
        return false;
      }
      s = std::move(written->storage);
      if (written->flush) flush = std::move(written->flush);
      if (written->meta_change) {
        out.add(std::move(*written->meta_change), written->tree_never_on_file);
      }
      return true;
    });
  }
  // A completion's flush runs outside the entry's lock: readers of the entry
  // need not wait for the disk, and completions of other entries flush
  // beside it (the folder flush is shared by those that ask at once). Its
  // change reaches the metadata only once the flush has ended.
  if (flush) {
    if (auto r = bao_file::completion_flush(*flush, *global.options); !r) {
      LOG_ERROR(log_target, "failed to flush the completed blob " + hash.to_hex() + ": " + r.error().message());
      cell.storage.send_modify([](bao_file::EntryStorage& s) { s = bao_file::storage::Poisoned{}; });
      if (!out.changes.empty() && std::holds_alternative<entry_state::Complete>(out.changes.back().state)) {
        out.changes.pop_back();
      }
      if (!out.error) out.error = IoError(IoErrorKind::Other, "write batch failed");
    }
  }
  return out;
}

// Batches wait here while earlier ones are written, and while more items are
// already there to be read: one trip to the blocking pool takes every batch
// that is ready, so a fast sender costs one thread hop per many batches
// instead of one per chunk group. At most this many
// wait before receiving pauses (each holds at most one chunk group of data,
// so 4 MiB in all): enough to ride out a write that stalls on the disk.
constexpr std::size_t max_ready_batches = 256;
// A trip starts once this much data is ready. Short of it, an import whose
// items have paused waits for more, at most `gather_time` from when it first
// found none, then writes what it has: a sender's items come in bursts, and
// each trip costs hops to the pool and back and a wake of every watcher.
constexpr std::uint64_t trip_bytes = 1u << 20;
constexpr std::chrono::microseconds gather_time{2000};

// The deadline of the gathering, over one timer that stays armed across the
// waits: a timer set and cancelled for every wait costs the reactor more
// wake-ups than the trips it saves. Its firing wakes the last waiter, and
// one that is woken early waits again.
class GatherClock {
 public:
  explicit GatherClock(const asio::any_io_executor& ex) : timer_(std::make_shared<Timer>(ex)) {}
  GatherClock(const GatherClock&) = delete;
  GatherClock& operator=(const GatherClock&) = delete;
  ~GatherClock() { timer_->timer.cancel(); }

  // Touched only on the import's own strand: the timer completes there.
  struct Timer {
    explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool pending = false;
    platform::runtime::Instant armed_for{};
    platform::runtime::detail::WaiterPtr waiter;
  };

  struct Branch {
    using output = std::monostate;
    std::shared_ptr<Timer> timer;
    platform::runtime::Instant deadline;
    std::optional<std::monostate> try_take() const {
      if (platform::runtime::Clock::now() >= deadline) return std::monostate{};
      return std::nullopt;
    }
    bool park(const platform::runtime::detail::WaiterPtr& w, const asio::any_io_executor&) const {
      if (platform::runtime::Clock::now() >= deadline) return false;
      timer->waiter = w;
      if (!timer->pending || timer->armed_for > deadline) {
        timer->pending = true;
        timer->armed_for = deadline;
        timer->timer.expires_at(deadline);
        timer->timer.async_wait([t = timer](const std::error_code& ec) {
          t->pending = false;
          if (ec) return;
          if (auto woken = std::exchange(t->waiter, {})) woken->wake();
        });
      }
      return true;
    }
  };
  Branch until(platform::runtime::Instant deadline) const { return Branch{timer_, deadline}; }

 private:
  std::shared_ptr<Timer> timer_;
};

class BatchWriter {
 public:
  using Job = platform::runtime::JoinHandle<Written>;

  BatchWriter(const EntityContext& ctx, const Span& span) : ctx_(ctx), span_(span) {}

  bool busy() const { return job_.valid(); }
  bool full() const { return ready_.size() >= max_ready_batches; }
  bool has_ready() const { return !ready_.empty(); }
  // Enough is ready for a trip of its own.
  bool trip_ready() const { return ready_bytes_ >= trip_bytes || full(); }
  bool idle() const { return !busy() && ready_.empty(); }
  Job& job() { return job_; }

  // Queues a batch; it is written by the next trip, which `start_if_idle` begins.
  void push(std::vector<bao_file::BaoBatchItem> items, protocol::Bitfield bitfield) {
    LOG_TRACE_IN(span_, log_target, "write_batch bitfield=" + protocol::bitfield_debug(bitfield) +
                                        " batch=" + std::to_string(items.size()));
    for (const auto& item : items) {
      if (const auto* leaf = std::get_if<bao_file::batch_item::Leaf>(&item)) ready_bytes_ += leaf->data.size();
    }
    ready_.push_back(ReadyBatch{std::move(items), std::move(bitfield)});
  }

  // Begins a trip with what is ready when none runs; false when there was nothing to begin.
  bool start_if_idle() {
    if (busy() || ready_.empty()) return false;
    start();
    return true;
  }

  // Takes the finished trip's result: records its entry states in order,
  // then starts the next trip with what has become ready meanwhile.
  asio::awaitable<std::expected<void, IoError>> finished(std::expected<Written, platform::runtime::JoinError> done) {
    job_ = Job();
    if (!done) done.error().rethrow();
    for (auto& change : done->changes) {
      auto r = co_await meta::meta_merge_update(ctx_.global->meta, ctx_.hash, std::move(change.state), span_,
                                                change.completion);
      if (!r) co_return r;
    }
    if (done->error) co_return std::unexpected(std::move(*done->error));
    // Deleted meanwhile: what is still to come would go nowhere.
    if (ctx_.global->delete_set->deleted_while_pinned(ctx_.hash)) co_return std::unexpected(deleted_error());
    // Less than a trip's worth waits for the import to gather more or start it.
    if (trip_ready()) start();
    co_return std::expected<void, IoError>();
  }

  // Writes everything handed over so far; the first failure, if any.
  asio::awaitable<std::expected<void, IoError>> drain() {
    while (!idle()) {
      (void)start_if_idle();
      auto r = co_await wait();
      if (!r) co_return r;
    }
    co_return std::expected<void, IoError>();
  }

  // Waits for the running trip and handles its result.
  asio::awaitable<std::expected<void, IoError>> wait() {
    auto done = co_await job_.wait();
    co_return co_await finished(std::move(done));
  }

 private:
  void start() {
    ready_bytes_ = 0;
    auto work = [cell = ctx_.state, global = ctx_.global, hash = ctx_.hash,
                 batches = std::exchange(ready_, {})]() mutable -> Written {
      return write_ready_batches(*cell, *global, hash, std::move(batches));
    };
    job_ = platform::runtime::spawn_blocking(std::move(work));
  }

  const EntityContext& ctx_;
  const Span& span_;
  std::vector<ReadyBatch> ready_;
  std::uint64_t ready_bytes_ = 0;
  Job job_;
};

asio::awaitable<std::expected<void, IoError>> import_bao_impl(const EntityContext& ctx, std::uint64_t size,
                                                              api::ItemReceiver<protocol::BaoImportRun>& items,
                                                              const Span& span) {
  BatchWriter writer(ctx, span);
  // Until when what is ready waits for more; set once the idle writer finds
  // nothing more has come.
  GatherClock clock(co_await asio::this_coro::executor);
  std::optional<platform::runtime::Instant> gather_until;
  std::vector<bao_file::BaoBatchItem> batch;
  protocol::ChunkRanges ranges;
  const bool has_last = size > 0;
  const std::uint64_t last = ceil_chunks(size) - (has_last ? 1 : 0);
  for (;;) {
    if (writer.full()) {
      (void)writer.start_if_idle();
      auto r = co_await writer.wait();
      if (!r) co_return r;
      continue;
    }
    if (writer.busy()) {
      gather_until.reset();
    } else if (writer.trip_ready()) {
      (void)writer.start_if_idle();
    }
    std::optional<protocol::BaoImportRun> next;
    if (writer.busy()) {
      auto ev = co_await platform::runtime::select(platform::runtime::on_recv(items),
                                                   platform::runtime::on_join(writer.job()));
      if (ev.index() == 1) {
        auto r = co_await writer.finished(std::get<1>(std::move(ev)));
        if (!r) co_return r;
        continue;
      }
      next = std::get<0>(std::move(ev));
    } else if (auto ready = items.try_recv()) {
      next = std::move(*ready);
    } else if (ready.error() == platform::runtime::mpsc::TryRecvError::empty && (writer.has_ready() || !batch.empty())) {
      // Nothing more has come yet: all that came is ready, and less than a
      // trip's worth waits a little for the rest of its burst, then goes as
      // it is.
      if (!batch.empty()) writer.push(std::exchange(batch, {}), protocol::Bitfield{size, std::exchange(ranges, {})});
      if (!gather_until) gather_until = platform::runtime::Clock::now() + gather_time;
      if (writer.trip_ready() || platform::runtime::Clock::now() >= *gather_until) {
        (void)writer.start_if_idle();
        continue;
      }
      auto ev = co_await platform::runtime::select(platform::runtime::on_recv(items), clock.until(*gather_until));
      if (ev.index() == 1) continue;
      next = std::get<0>(std::move(ev));
    } else if (ready.error() == platform::runtime::mpsc::TryRecvError::empty) {
      next = co_await items.recv();
    }
    if (!next) break;
    for (auto& item : *next) {
      const bool is_parent = std::holds_alternative<protocol::bao_import::Parent>(item);
      if (is_parent && !batch.empty() && std::holds_alternative<bao_file::batch_item::Leaf>(batch.back())) {
        writer.push(std::exchange(batch, {}), protocol::Bitfield{size, std::exchange(ranges, {})});
      }
      if (auto* p = std::get_if<protocol::bao_import::Parent>(&item)) {
        bao_file::batch_item::Parent parent;
        parent.node = p->node;
        std::copy(p->left.as_bytes().begin(), p->left.as_bytes().end(), parent.left.begin());
        std::copy(p->right.as_bytes().begin(), p->right.as_bytes().end(), parent.right.begin());
        batch.emplace_back(parent);
        continue;
      }
      auto& leaf = std::get<protocol::bao_import::Leaf>(item);
      const std::uint64_t end = leaf.offset + leaf.data.size();
      // A leaf wholly past the size, or reaching the last chunk without ending
      // at the size, cannot belong to this blob.
      const bool past_end = !leaf.data.empty() && (leaf.offset >= size || end < leaf.offset);
      const std::uint64_t lo = ceil_chunks(leaf.offset);
      const std::uint64_t hi = ceil_chunks(end);
      if (past_end || (lo < hi && has_last && lo <= last && last < hi && end != size)) {
        // What was verified before stays: the batches already handed over are written first.
        auto drained = co_await writer.drain();
        if (!drained) co_return drained;
        co_return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid size"));
      }
      ranges |= protocol::ChunkRanges::range(lo, hi);
      batch.emplace_back(bao_file::batch_item::Leaf{leaf.offset, std::move(leaf.data)});
    }
  }
  if (!batch.empty()) writer.push(std::move(batch), protocol::Bitfield{size, std::move(ranges)});
  co_return co_await writer.drain();
}

}  // namespace

asio::awaitable<void> import_bao(api::ImportBaoMsg msg, EntityContext ctx) {
  const Span span = msg.span.is_none() ? Span(log_target, "import_bao", {{"hash", ctx.hash.to_hex().substr(0, 10)}})
                                       : msg.span.child(log_target, "import_bao", {{"hash", ctx.hash.to_hex().substr(0, 10)}});
  LOG_TRACE_IN(span, log_target, protocol::request_debug(msg.request));
  // Protected from deletes until it ends; a delete that comes meanwhile, or
  // is still on its way now, fails it.
  delete_set::PinGuard pin(ctx.global->delete_set, ctx.global->options, ctx.hash, true);
  co_await entity_load_state(ctx);
  bool stale = false;
  ctx.state->storage.send_if_modified([&](bao_file::EntryStorage& s) {
    stale = files_gone(s);
    return false;
  });
  if (stale) {
    ctx.state->reset();
    co_await entity_load_state(ctx);
  }
  LOG_TRACE_IN(span, log_target, "importing bao: " + ctx.hash.to_hex().substr(0, 10) + " " +
                                     std::to_string(msg.request.size) + " bytes");
  std::expected<void, IoError> r = std::unexpected(deleted_error());
  if (!ctx.global->delete_set->deleted_while_pinned(ctx.hash)) {
    r = co_await import_bao_impl(ctx, msg.request.size, msg.updates, span);
  }
  if (co_await finish_pin(pin)) {
    r = std::unexpected(deleted_error());
    ctx.state->reset();
  }
  LOG_TRACE_IN(span, log_target, r ? std::string("Ok(())") : "Err(" + r.error().debug() + ")");
  protocol::UnitResult result;
  if (!r) result = std::unexpected(protocol::BlobApiError(std::move(r.error())));
  (void)std::move(msg.reply).send(std::move(result));
}

// ---- observing ----

asio::awaitable<void> observe(api::ObserveMsg msg, EntityContext ctx) {
  LOG_TRACE(log_target, protocol::request_debug(msg.request));
  co_await entity_load_state(ctx);
  auto changes = ctx.state->storage.subscribe();
  auto reply = msg.reply;
  for (;;) {
    std::optional<protocol::Bitfield> current;
    {
      auto view = changes.borrow_and_update();
      const bool loaded = !std::holds_alternative<bao_file::storage::Initial>(*view) &&
                          !std::holds_alternative<bao_file::storage::Loading>(*view);
      if (loaded) {
        auto b = bao_file::entry_storage_check_usable(*view);
        if (b) current = std::move(*b);
      }
    }
    // A poisoned (or no longer loaded) entry has nothing to show: the
    // observation ends.
    if (!current) co_return;
    auto sent = co_await reply.send(std::move(*current));
    if (!sent) co_return;
    auto ev = co_await platform::runtime::select(platform::runtime::on_changed(changes),
                                                 platform::runtime::on_closed(reply));
    if (ev.index() == 1) co_return;
    if (!std::get<0>(ev)) co_return;
  }
}

}  // namespace quay_blobs::store::fs

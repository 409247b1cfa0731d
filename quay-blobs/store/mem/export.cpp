// Exports: the verified encoding of chosen chunk ranges, plain byte ranges,
// a copy into a file; and observing what an entry holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/bao/encoder.hpp"
#include "platform/fs/file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/mem/tasks.hpp"

namespace quay_blobs::store::mem {

namespace {

using platform::error::IoErrorKind;
namespace eb = protocol::export_bao;
namespace er = protocol::export_ranges;
namespace ep = protocol::export_progress;

// Also the divisor that turns byte offsets into chunk numbers for the bitfield check, so it has to
// stay equal to the bitfield's chunk size. The piece size for files below has no such tie.
constexpr std::size_t range_piece = 1024;
constexpr std::size_t path_piece = 65536;

IoError hash_not_found() { return IoError(IoErrorKind::NotFound, "hash not found"); }

// False means the item could not be delivered; the tasks take that as a client that is gone and
// end without sending more.
template <class T>
asio::awaitable<bool> put(api::ItemSender<T>& tx, T item) {
  auto sent = co_await tx.send(std::move(item));
  co_return sent.has_value();
}

// An I/O failure keeps its own kind and text; the other encoding failures become InvalidData with
// their message.
IoError encode_failure(const platform::bao::EncodeError& e) {
  if (const auto* io = std::get_if<platform::bao::EncodeError::Io>(&e.variant())) return io->source;
  return IoError(IoErrorKind::InvalidData, e.message());
}

}  // namespace

// The client gets Size, then parents and leaves in the encoder's order, then Done. An Error takes
// the place of Done and is the last item, so exactly one of the two ends a stream that is read to
// its end.
asio::awaitable<MemTaskResult> mem_export_bao_task(MemEntry entry, api::ExportBaoMsg msg) {
  if (!entry) {
    protocol::ExportBaoItem missing(eb::Error{hash_not_found()});
    (void)co_await put(msg.reply, std::move(missing));
    co_return task_result::Unit{};
  }
  // Read once and used for both the Size item and the encoder, so the two cannot disagree if the
  // entry changes meanwhile.
  const std::uint64_t size = entry_size(entry);
  protocol::ExportBaoItem size_item(eb::Size{size});
  const bool sized = co_await put(msg.reply, std::move(size_item));
  if (!sized) co_return task_result::Unit{};
  // With no ranges asked for, the client gets just Size and Done, which makes this a way to ask
  // for the size.
  if (!msg.request.ranges.is_empty()) {
    platform::bao::RangeEncoder encoder(entry->hash.as_bytes(), size, msg.request.ranges);
    EntryDataReader data(entry);
    EntryOutboardReader outboard(entry);
    // Each step yields one item or an error, and an empty result ends the loop. The next item is
    // made after the last one was sent, so a slow client holds back the reading.
    while (auto next = encoder.next(data, outboard)) {
      if (!*next) {
        protocol::ExportBaoItem failure(eb::Error{encode_failure(next->error())});
        (void)co_await put(msg.reply, std::move(failure));
        co_return task_result::Unit{};
      }
      // The lambda takes the item by non-const reference so that a leaf's data can be moved out
      // instead of copied.
      protocol::ExportBaoItem item = std::visit(
          [](auto& encoded) -> protocol::ExportBaoItem {
            if constexpr (std::is_same_v<std::decay_t<decltype(encoded)>, platform::bao::ParentItem>) {
              return eb::Parent{encoded.node, Hash(encoded.left), Hash(encoded.right)};
            } else {
              return eb::Leaf{encoded.offset, Bytes(std::move(encoded.data))};
            }
          },
          **next);
      const bool sent = co_await put(msg.reply, std::move(item));
      if (!sent) co_return task_result::Unit{};
    }
  }
  protocol::ExportBaoItem done(eb::Done{});
  (void)co_await put(msg.reply, std::move(done));
  co_return task_result::Unit{};
}

// Sends the bytes of each range as Data items. There is no Size or Done item: the stream simply
// ends, and an Error item marks a failure. Ranges are checked one at a time, so data of earlier
// ranges may already be out when a later one turns out to be missing.
asio::awaitable<MemTaskResult> mem_export_ranges_task(MemEntry entry, api::ExportRangesMsg msg) {
  if (!entry) {
    protocol::ExportRangesItem missing(er::Error{hash_not_found()});
    (void)co_await put(msg.reply, std::move(missing));
    co_return task_result::Unit{};
  }
  // One snapshot settles the size and the chunks present for the whole export; chunks that arrive
  // later do not rescue a range.
  const Bitfield bitfield = entry_bitfield_snapshot(entry);
  const std::uint64_t size = bitfield.size;
  LOG_TRACE(log_target, "exporting ranges: " + entry->hash.to_hex() + " " +
                            protocol::range_set_debug(msg.request.ranges.boundaries()) +
                            " size=" + std::to_string(size));
  const auto bounds = msg.request.ranges.boundaries();
  // Boundaries alternate between start and end. An odd count leaves the last range open, and it
  // then runs to the size.
  for (std::size_t i = 0; i < bounds.size(); i += 2) {
    const std::uint64_t start = std::min(bounds[i], size);
    const std::uint64_t end = i + 1 < bounds.size() ? std::min(bounds[i + 1], size) : size;
    const std::uint64_t first_chunk = start / range_piece;
    // Rounds up without adding to `end` first, which could overflow. With size 3000 and the open
    // range from 2500, start is 2500 and end 3000, so chunks 2 to 3 (end excluded) must be
    // present.
    const std::uint64_t end_chunk = end / range_piece + (end % range_piece != 0);
    // This check has to come before the read, because entry_data_read_at gives zeros for gaps in
    // partial data instead of failing.
    if (first_chunk < end_chunk && !bitfield.ranges.contains_range(first_chunk, end_chunk)) {
      const ChunkRanges needed = ChunkRanges::range(first_chunk, end_chunk);
      protocol::ExportRangesItem missing(er::Error{IoError(
          IoErrorKind::Other, "missing range: " + protocol::range_set_debug(needed.boundaries()) +
                                  ", present: " + protocol::bitfield_debug(bitfield))});
      (void)co_await put(msg.reply, std::move(missing));
      co_return task_result::Unit{};
    }
    std::uint64_t offset = start;
    // The body runs at least once, so a range that clamps to nothing still yields one empty Data
    // item. Pieces count from the start of the range, not from chunk borders: 100 to 2000 goes out
    // as 1024 bytes at 100 and 876 at 1124.
    do {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(range_piece, end - offset));
      auto bytes = entry_data_read_at(entry, offset, len);
      if (!bytes) {
        protocol::ExportRangesItem failure(er::Error{std::move(bytes.error())});
        (void)co_await put(msg.reply, std::move(failure));
        co_return task_result::Unit{};
      }
      protocol::ExportRangesItem item(er::Data{offset, std::move(*bytes)});
      const bool sent = co_await put(msg.reply, std::move(item));
      // The client is gone: the error item could not reach it either.
      if (!sent) co_return task_result::Unit{};
      offset += len;
    } while (offset < end);
  }
  co_return task_result::Unit{};
}

namespace {

// The target file of an export to a path, shared with the blocking jobs
// that write it.
struct ExportFile {
  platform::fs::File file;
};

// Keeps a client that left apart from an I/O error, since the first must send nothing more and the
// second must still send its Error item.
enum class CopyEnd { Done, ClientGone };

}  // namespace

namespace {

// The whole export but its last item: the reason it stopped, if it did.
// `nullopt` inside: the client is gone and nothing more is sent.
asio::awaitable<std::optional<std::optional<IoError>>> export_path(const MemEntry& entry, api::ExportPathMsg& msg) {
  using Outcome = std::optional<std::optional<IoError>>;
  if (!entry) co_return Outcome(hash_not_found());
  const std::filesystem::path target = msg.request.target;
  // This check and the one for completeness come before the file is opened, so a refused export
  // neither creates nor truncates the target.
  if (!target.is_absolute()) co_return Outcome(IoError(IoErrorKind::InvalidInput, "path is not absolute"));
  // Only a complete blob is written out: a partial one would leave a file
  // with holes where its chunks are missing. The empty blob is always whole.
  std::optional<Bytes> data = entry->hash == Hash::empty() ? std::optional<Bytes>(Bytes()) : entry_complete_data(entry);
  if (!data) co_return Outcome(IoError(IoErrorKind::InvalidInput, "cannot export partial entry"));

  // Creating directories and opening can block, so both run on the blocking pool. The job holds
  // its own copy of the path.
  auto create = [target]() -> std::expected<std::shared_ptr<ExportFile>, IoError> {
    if (target.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
    // An existing file is emptied first, so a longer old file leaves no tail behind the new data.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    auto out = std::make_shared<ExportFile>();
    out->file = platform::fs::File(fd);
    return out;
  };
  auto created = co_await platform::runtime::run_blocking(std::move(create));
  if (!created) co_return Outcome(std::move(created.error()));
  std::shared_ptr<ExportFile> out = std::move(*created);

  // Sent once the file is open: a target that cannot be opened gives an Error with no Size before
  // it.
  protocol::ExportProgressItem size_item(ep::Size{data->size()});
  const bool sized = co_await put(msg.reply, std::move(size_item));
  if (!sized) co_return Outcome();

  // The copy runs as one blocking job; progress is offered without waiting,
  // so a slow reader never holds it up.
  auto copy = [out, bytes = *data, progress = msg.reply]() mutable -> std::expected<CopyEnd, IoError> {
    // For 100000 bytes this writes 65536 at 0 and 34464 at 65536. An empty blob skips the loop and
    // leaves the empty file made by the open.
    for (std::size_t offset = 0; offset < bytes.size(); offset += path_piece) {
      const std::size_t len = std::min(path_piece, bytes.size() - offset);
      const std::string_view piece(reinterpret_cast<const char*>(bytes.data()) + offset, len);
      auto written = out->file.write_all_at(piece, offset);
      if (!written) return std::unexpected(std::move(written.error()));
      protocol::ExportProgressItem item(ep::CopyProgress{offset});
      auto offered = progress.try_send(std::move(item));
      // A full channel merely loses this progress item; a closed one ends the copy.
      if (!offered && offered.error().is_closed()) return CopyEnd::ClientGone;
    }
    out->file.close();
    return CopyEnd::Done;
  };
  auto copied = co_await platform::runtime::run_blocking(std::move(copy));
  if (!copied) co_return Outcome(std::move(copied.error()));
  if (*copied == CopyEnd::ClientGone) co_return Outcome();
  co_return Outcome(std::optional<IoError>());
}

}  // namespace

asio::awaitable<MemTaskResult> mem_export_path_task(MemEntry entry, api::ExportPathMsg msg) {
  auto outcome = co_await export_path(entry, msg);
  // An empty outer value means the client is gone. Otherwise the inner value picks the last item:
  // an error if there is one, Done if not.
  if (!outcome) co_return task_result::Unit{};
  protocol::ExportProgressItem last = *outcome ? protocol::ExportProgressItem(ep::Error{std::move(**outcome)})
                                               : protocol::ExportProgressItem(ep::Done{});
  (void)co_await put(msg.reply, std::move(last));
  co_return task_result::Unit{};
}

namespace {

// Ends when the observer's receiver is gone.
asio::awaitable<void> wait_closed(api::ItemSender<Bitfield> tx) { co_await tx.closed(); }

}  // namespace

// The entry must not be null, as it is used at once; the loop sees to that by creating one for an
// unknown hash.
asio::awaitable<MemTaskResult> mem_observe_task(MemEntry entry, api::ObserveMsg msg) {
  // Subscribing before the first snapshot matters: a change between the two leads at worst to the
  // same bitfield twice, while the other order would lose it.
  auto changes = entry->storage.subscribe();
  Bitfield first = entry_bitfield_snapshot(entry);
  const bool sent = co_await put(msg.reply, std::move(first));
  if (!sent) co_return task_result::Unit{};
  const auto ex = co_await asio::this_coro::executor;
  // A storage that no longer changes would leave this task asleep after its client has gone, and
  // the store would not count as idle. The extra task wakes the loop in that case, and is aborted
  // with its handle when the loop ends another way.
  auto closed = platform::runtime::Handle::of(ex).spawn(wait_closed(msg.reply));
  closed.set_abort_on_drop();
  for (;;) {
    auto event = co_await platform::runtime::select(platform::runtime::on_changed(changes),
                                                     platform::runtime::on_join(closed));
    if (event.index() == 1) break;
    if (!std::get<0>(event)) break;
    // The whole current bitfield, never a difference: bursts of changes fold
    // into one item.
    Bitfield now = entry_bitfield_snapshot(entry);
    const bool more = co_await put(msg.reply, std::move(now));
    if (!more) break;
  }
  co_return task_result::Unit{};
}

}  // namespace quay_blobs::store::mem

#include "quay-blobs/get/receive.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;
namespace de = error::decode_error;
namespace bh = error::at_blob_header_next_error;

std::pair<platform::runtime::mpsc::Sender<GetProgressItem>, platform::runtime::mpsc::Receiver<GetProgressItem>>
progress_channel() {
  return platform::runtime::mpsc::channel<GetProgressItem>(progress_capacity);
}

asio::awaitable<bool> ProgressSink::send(Stats stats) {
  if (!tx_) co_return true;
  GetProgressItem item(get_progress::Progress{stats});
  auto r = co_await tx_->send(std::move(item));
  if (!r) co_return false;
  ++sent_;
  while (taken_) {
    const bool waiting = *taken_->borrow_and_update() < sent_;
    if (!waiting || !co_await taken_->changed()) break;
  }
  co_return true;
}

asio::awaitable<void> ProgressSink::finish(GetProgressItem outcome) {
  if (!tx_) co_return;
  (void)co_await tx_->send(std::move(outcome));
}

std::size_t import_buffer_size(std::uint64_t size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(size / platform::bao::group_size, 62) + 2);
}

std::size_t import_buffer_runs(std::uint64_t size) {
  // A run is handed over early whenever the next item has not arrived yet,
  // so runs are about half full: counted at half their most, the runs queued
  // hold about the items the queue is for.
  constexpr std::size_t counted = max_run_items / 2;
  return (import_buffer_size(size) + counted - 1) / counted;
}

DecodeError decode_error_of(const platform::bao::DecodeError& e) {
  if (const auto* p = e.get_if<platform::bao::DecodeError::ParentHashMismatch>()) return de::ParentHashMismatch{p->node};
  if (const auto* l = e.get_if<platform::bao::DecodeError::LeafHashMismatch>()) return de::LeafHashMismatch{l->chunk};
  if (const auto* p = e.get_if<platform::bao::DecodeError::ParentNotFound>()) return de::ParentNotFound{p->node};
  if (const auto* l = e.get_if<platform::bao::DecodeError::LeafNotFound>()) return de::LeafNotFound{l->chunk};
  return de::Read{IoError(IoErrorKind::InvalidData, e.message())};
}

namespace {

GetError local_failure(error::AnyError e) { return GetError::LocalFailure{std::move(e)}; }

using Decoder = platform::bao::ResponseDecoder;

ContentOutcome verified_parent(BlobContentStage& stage, const std::array<std::uint8_t, 64>& pair) {
  auto item = stage.decoder.parent(std::span<const std::uint8_t, 64>(pair));
  if (!item) return ContentOutcome(std::unexpected(decode_error_of(item.error())));
  stage.state.counters.other_bytes_read += platform::bao::pair_size;
  return ContentOutcome(protocol::bao_import::Parent{item->node, Hash(item->left), Hash(item->right)});
}

ContentOutcome verified_leaf(BlobContentStage& stage, const Decoder::LeafDue& leaf, protocol::Bytes data) {
  auto checked = stage.decoder.leaf(data.span());
  if (!checked) return ContentOutcome(std::unexpected(decode_error_of(checked.error())));
  stage.state.counters.payload_bytes_read += leaf.len;
  return ContentOutcome(protocol::bao_import::Leaf{leaf.offset, std::move(data)});
}

}  // namespace

std::optional<ContentOutcome> receive_held(BlobContentStage& stage) {
  std::optional<Decoder::Due> due = stage.decoder.next();
  if (!due) return std::nullopt;
  if (std::holds_alternative<Decoder::ParentDue>(*due)) {
    std::array<std::uint8_t, 64> pair;
    if (!stage.stream.read_held(pair)) return std::nullopt;
    return verified_parent(stage, pair);
  }
  const auto& leaf = std::get<Decoder::LeafDue>(*due);
  auto data = stage.stream.take_held(leaf.len);
  if (!data) return std::nullopt;
  return verified_leaf(stage, leaf, std::move(*data));
}

asio::awaitable<std::optional<ContentOutcome>> receive_bao_stream(BlobContentStage& stage) {
  std::optional<Decoder::Due> due = stage.decoder.next();
  if (!due) co_return std::nullopt;
  if (const auto* parent = std::get_if<Decoder::ParentDue>(&*due)) {
    std::array<std::uint8_t, 64> pair{};
    auto read = co_await stage.stream.read_bytes(pair);
    if (!read) {
      if (read.error().kind() == IoErrorKind::UnexpectedEof) co_return ContentOutcome(std::unexpected(DecodeError(de::ParentNotFound{parent->node})));
      co_return ContentOutcome(std::unexpected(DecodeError(de::Read{std::move(read.error())})));
    }
    co_return verified_parent(stage, pair);
  }
  const auto& leaf = std::get<Decoder::LeafDue>(*due);
  auto data = co_await stage.stream.read_buf_exact(leaf.len);
  if (!data) {
    if (data.error().kind() == IoErrorKind::UnexpectedEof) co_return ContentOutcome(std::unexpected(DecodeError(de::LeafNotFound{leaf.chunk})));
    co_return ContentOutcome(std::unexpected(DecodeError(de::Read{std::move(data.error())})));
  }
  co_return verified_leaf(stage, leaf, std::move(*data));
}

namespace {

// The most the next item can need: a parent pair or a whole chunk group.
constexpr std::uint64_t next_item_max_bytes = platform::bao::group_size;

// The store's answer to the import, once it has one.
struct ImportReply {
  platform::runtime::oneshot::Receiver<protocol::UnitResult> rx;
  std::optional<protocol::UnitResult> value;
  bool lost = false;

  // Looks without waiting: a failure when the store gave up on the import.
  std::optional<GetError> failure_now() {
    if (!value && !lost) {
      auto r = rx.try_recv();
      if (r) {
        value = std::move(*r);
      } else if (r.error() == platform::runtime::oneshot::TryRecvError::closed) {
        lost = true;
      }
    }
    return failure();
  }
  std::optional<GetError> failure() const {
    if (lost) {
      return local_failure(IoError(IoErrorKind::BrokenPipe, "error reading from import stream: the store dropped the import"));
    }
    if (value && !value->has_value()) return local_failure(value->error());
    return std::nullopt;
  }
  asio::awaitable<std::optional<GetError>> wait() {
    if (!value && !lost) {
      std::optional<protocol::UnitResult> r = co_await rx.recv();
      if (r) {
        value = std::move(*r);
      } else {
        lost = true;
      }
    }
    co_return failure();
  }
};

}  // namespace

asio::awaitable<std::expected<void, GetError>> remote_execute_get(util::stream::StreamReader& stream,
                                                                  GetState& state, Hash hash, ChunkRanges ranges,
                                                                  api::BlobStoreClient store,
                                                                  ProgressSink& progress) {
  std::array<std::uint8_t, size_header_len> header{};
  auto read = co_await stream.read_bytes(header);
  if (!read) {
    if (read.error().kind() == IoErrorKind::UnexpectedEof) co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::NotFound{})));
    co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::Read{std::move(read.error())})));
  }
  state.counters.other_bytes_read += size_header_len;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < size_header_len; ++i) size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  if (!progress.size_accepted(size)) {
    co_return std::unexpected(local_failure(IoError(IoErrorKind::InvalidData, "the announced size was refused")));
  }

  BlobContentStage stage{platform::bao::ResponseDecoder(hash.as_bytes(), size, ranges), stream, state};
  if (size == 0) {
    if (hash != Hash::empty()) co_return std::unexpected(GetError::from(DecodeError(de::LeafHashMismatch{0})));
    while (auto item = co_await receive_bao_stream(stage)) {
      if (!*item) co_return std::unexpected(GetError::from(std::move(item->error())));
    }
    co_return std::expected<void, GetError>{};
  }

  const std::size_t buffer_runs = import_buffer_runs(size);
  LOG_TRACE(remote_log_target, "get blob", {{"size", size}, {"buffer_runs", static_cast<std::uint64_t>(buffer_runs)}});

  // The import starts with the first verified item, so a response that fails
  // at once leaves nothing in the store, not even a claimed size.
  std::optional<BaoImport> import;
  std::optional<ImportReply> reply;
  // Verified items go to the store in runs: while the next item has already
  // arrived, up to `max_run_items` wait here, then the whole run goes as one
  // message, so the store is woken once per run instead of once per item.
  // Nothing waits for the network while held.
  protocol::BaoImportRun held;
  held.reserve(max_run_items);
  // The progress as it stood once the last held item was verified: one value
  // tells the reader of the whole run.
  Stats reported;
  // A step that fails after the import began still ends the import and waits
  // for the store's answer, so what it handed over is written before its
  // caller hears of the failure and looks at the store.
  auto settle = [&](GetError failure) -> asio::awaitable<std::expected<void, GetError>> {
    if (import) {
      import.reset();
      (void)co_await reply->wait();
    }
    co_return std::unexpected(std::move(failure));
  };
  // Hands the run to the store, its progress first: the progress reader gets
  // one value per run, not one per item, and every item that reaches the
  // store has been reported. A reader that is gone stops the run before any
  // of it reaches the store.
  auto hand_over = [&]() -> asio::awaitable<std::expected<void, GetError>> {
    const bool told = co_await progress.send(reported);
    if (!told) {
      held.clear();
      co_return std::unexpected(local_failure(IoError(IoErrorKind::BrokenPipe, "the progress reader is gone")));
    }
    auto sent = co_await import->items.send(std::exchange(held, {}));
    held.reserve(max_run_items);
    if (!sent) {
      if (auto gave_up = reply->failure_now(); gave_up && reply->value) co_return std::unexpected(std::move(*gave_up));
      co_return std::unexpected(GetError::from(error::SendError(error::send_error::ReceiverClosed{})));
    }
    co_return std::expected<void, GetError>{};
  };
  for (;;) {
    if (!held.empty() && (held.size() >= max_run_items || stream.buffered() < next_item_max_bytes)) {
      auto handed = co_await hand_over();
      if (!handed) co_return co_await settle(std::move(handed.error()));
    }
    // Items that have already arrived are taken without a wait.
    std::optional<ContentOutcome> item = receive_held(stage);
    if (!item) item = co_await receive_bao_stream(stage);
    if (!item) break;
    if (!*item) {
      // What was verified before the failure is kept.
      if (!held.empty()) (void)co_await hand_over();
      co_return co_await settle(GetError::from(std::move(item->error())));
    }
    if (!import) {
      auto started = co_await blobs_import_bao(store, hash, size, buffer_runs);
      if (!started) co_return std::unexpected(local_failure(std::move(started.error())));
      import.emplace(std::move(*started));
      reply.emplace(ImportReply{std::move(import->reply), std::nullopt, false});
    }
    // A store that has already answered with an error ends the step now; one
    // that dropped the import shows it when the next item cannot be sent.
    if (auto gave_up = reply->failure_now(); gave_up && reply->value) co_return std::unexpected(std::move(*gave_up));
    reported = state.stats();
    held.push_back(std::move(**item));
  }
  if (!import) co_return std::expected<void, GetError>{};
  if (!held.empty()) {
    auto handed = co_await hand_over();
    if (!handed) co_return co_await settle(std::move(handed.error()));
  }
  // The end of the items tells the store the encoding is complete.
  { auto closing = std::move(import->items); }
  auto failed = co_await reply->wait();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, GetError>{};
}

}  // namespace quay_blobs::get

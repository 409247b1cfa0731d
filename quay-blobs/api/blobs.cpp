/*
 * Builds blob requests for a store client and turns the replies into results or item streams. A
 * streaming call is a coroutine that sends nothing until it is awaited and then yields a receiver;
 * the observe and export helpers take such a call and drive it to one value. AddProgress and
 * HashSeqStream open their receiver on the first next(), while ByteStreamUpdates starts with one.
 * All three keep an ended_ flag, and once it is set next() gives nothing.
 */
#include "quay-blobs/api/blobs.hpp"

#include "platform/error/overloaded.hpp"
#include "platform/log/log.hpp"

namespace quay_blobs::api {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;

Hash empty_blob_hash() { return Hash::empty(); }

namespace {

template <class R>
void trace_request(const R& request) {
  LOG_TRACE(blobs_log_target, request_debug(request));
}

// Client and request are taken by value because the coroutine body runs only when awaited, when
// the caller's own objects may be gone; the copies live in the coroutine frame.
template <class R>
StreamCall<typename message_for_t<R>::item_type> stream_call(BlobStoreClient client, R request,
                                                             std::size_t capacity) {
  co_return co_await client.server_streaming(std::move(request), capacity);
}

}  // namespace

asio::awaitable<std::expected<void, StoreRpcError>> blobs_delete(BlobStoreClient client, std::vector<Hash> hashes) {
  BlobDeleteRequest request{std::move(hashes), false};
  // Tracing has to come before the move below, which hands the request's contents away.
  trace_request(request);
  co_return flatten<void>(co_await client.rpc(std::move(request)));
}

ItemReceiver<Bitfield> blobs_observe_call() {
  auto channel = platform::runtime::mpsc::channel<Bitfield>(1);
  // The one item always fits; a failure would change nothing.
  (void)channel.first.try_send(Bitfield::complete(0));
  // The sender goes here, so the stream ends after its one item.
  return std::move(channel.second);
}

namespace {
// A separate coroutine lets blobs_observe stay a plain function. A co_return in there would make
// it a coroutine too and put its trace off until the await.
StreamCall<Bitfield> empty_observe() { co_return blobs_observe_call(); }
}  // namespace

StreamCall<Bitfield> blobs_observe(const BlobStoreClient& client, Hash hash) {
  ObserveRequest request{hash};
  trace_request(request);
  if (hash == empty_blob_hash()) {
    return empty_observe();
  }
  return stream_call(client, std::move(request), reply_capacity);
}

asio::awaitable<std::expected<Bitfield, StoreRpcError>> observe_progress_wait(StreamCall<Bitfield> call) {
  auto rx = co_await std::move(call);
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  auto first = co_await rx->recv();
  if (!first) co_return std::unexpected(StoreRpcError::unexpected_end_of_stream());
  co_return std::move(*first);
}

asio::awaitable<std::expected<Bitfield, StoreRpcError>> observe_progress_wait(
    StreamCall<Bitfield> call, std::function<bool(const Bitfield&)> condition) {
  auto rx = co_await std::move(call);
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  for (;;) {
    std::optional<Bitfield> b = co_await rx->recv();
    if (!b) co_return std::unexpected(StoreRpcError::unexpected_end_of_stream());
    // Each bitfield is tested as it arrives, the first one included, and those that fail are
    // dropped. Returning destroys the receiver, so later updates are not read.
    if (condition(*b)) co_return std::move(*b);
  }
}

StreamCall<ExportProgressItem> blobs_export_path(const BlobStoreClient& client, ExportPathRequest request) {
  trace_request(request);
  return stream_call(client, std::move(request), reply_capacity);
}

asio::awaitable<std::expected<std::uint64_t, StoreRpcError>> export_path_progress_finish(
    StreamCall<ExportProgressItem> call) {
  auto rx = co_await std::move(call);
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  // Filled by a Size item and handed out only at Done: Size 4096 followed by Done returns 4096.
  // Done without a Size, or a stream that stops before Done, is an unexpected end, even when the
  // size is already known. Other items are skipped.
  std::optional<std::uint64_t> size;
  while (true) {
    auto item = co_await rx->recv();
    if (!item) break;
    if (auto* s = std::get_if<export_progress::Size>(&*item)) {
      size = s->size;
    } else if (auto* e = std::get_if<export_progress::Error>(&*item)) {
      co_return std::unexpected(StoreRpcError::from(std::move(e->error)));
    } else if (std::holds_alternative<export_progress::Done>(*item)) {
      if (!size) co_return std::unexpected(StoreRpcError::unexpected_end_of_stream());
      co_return *size;
    }
  }
  co_return std::unexpected(StoreRpcError::unexpected_end_of_stream());
}

StreamCall<ExportBaoItem> blobs_export_bao(const BlobStoreClient& client, ExportBaoRequest request,
                                           std::size_t capacity) {
  trace_request(request);
  return stream_call(client, std::move(request), capacity);
}

StreamCall<ListItem> blobs_list_call(const BlobStoreClient& client) {
  return stream_call(client, ListRequest{}, reply_capacity);
}

AddProgress blobs_import_bytes(const BlobStoreClient& client, ImportBytes request) {
  trace_request(request);
  return AddProgress(client, std::move(request));
}

asio::awaitable<std::optional<ImportProgressItem>> AddProgress::next() {
  if (ended_) co_return std::nullopt;
  if (!items_) {
    // The request is moved out, so it can be sent only once; afterwards either items_ or ended_ is
    // set and this branch is not entered again. Await one next() before starting another, since a
    // second call during this await would still find items_ empty.
    auto rx = co_await client_.server_streaming(std::move(*request_), reply_capacity);
    request_.reset();
    if (!rx) {
      // Set before the Error item goes out, so the caller gets that one item and then nothing.
      ended_ = true;
      // The store is gone: the channel's failure in I/O words.
      const error::BlobApiError api = rx.error().into_api_error();
      co_return ImportProgressItem(import_progress::Error{api.io_error()});
    }
    items_.emplace(std::move(*rx));
  }
  auto item = co_await items_->recv();
  if (!item) {
    ended_ = true;
    items_.reset();
    co_return std::nullopt;
  }
  co_return std::move(item);
}

asio::awaitable<std::expected<void, StoreRpcError>> blobs_clear_protected(BlobStoreClient client) {
  ClearProtectedRequest request;
  co_return flatten<void>(co_await client.rpc(request));
}

asio::awaitable<std::expected<void, StoreRpcError>> blobs_sync_db(BlobStoreClient client) {
  SyncDbRequest request;
  co_return flatten<void>(co_await client.rpc(request));
}

ByteStreamUpdates byte_stream_updates_into_stream(ItemReceiver<ByteStreamUpdate> updates) {
  return ByteStreamUpdates(std::move(updates));
}

asio::awaitable<std::optional<ByteStreamUpdates::Item>> ByteStreamUpdates::next() {
  if (ended_) co_return std::nullopt;
  std::optional<ByteStreamUpdate> update = co_await updates_.recv();
  if (!update) {
    ended_ = true;
    co_return Item(std::unexpected(IoError(IoErrorKind::UnexpectedEof, "")));
  }
  if (auto* chunk = std::get_if<byte_stream::Chunk>(&*update)) co_return Item(std::move(chunk->data));
  // Anything that is not a Chunk ends the stream, and updates queued behind it are not read.
  ended_ = true;
  co_return std::nullopt;
}

HashSeqStream read_hash_seq_blob(const BlobStoreClient& client, Hash hash) {
  return HashSeqStream(blobs_export_bao(client, ExportBaoRequest{hash, ChunkRanges::all()}, reply_capacity));
}

asio::awaitable<std::optional<HashSeqItem>> HashSeqStream::next() {
  while (true) {
    if (ended_) co_return std::nullopt;
    // Hashes left in the current leaf come first, cut from it in place.
    if (taken_ * 32 < leaf_.size()) {
      const auto piece = leaf_.span().subspan(taken_ * 32, 32);
      const std::uint64_t index = base_ + taken_;
      ++taken_;
      co_return HashSeqItem(HashSeqEntry{index, Hash::from_bytes(piece)});
    }
    if (!items_) {
      auto rx = co_await std::move(*call_);
      call_.reset();
      if (!rx) {
        // Without a receiver there is nothing more to read, so this error is the last item, unlike
        // the errors further down, which leave ended_ unset.
        ended_ = true;
        co_return HashSeqItem(std::unexpected(HashSeqError(HashSeqError::Export{
            IoError(IoErrorKind::Other, error::render_one_line(rx.error()))})));
      }
      items_.emplace(std::move(*rx));
    }
    auto item = co_await items_->recv();
    if (!item) {
      ended_ = true;
      items_.reset();
      co_return std::nullopt;
    }
    if (auto* leaf = std::get_if<export_bao::Leaf>(&*item)) {
      // The bad leaf is not stored, so the next call reads on from the following item. Later
      // indexes stay right because they come from each leaf's own offset, not from a running
      // count.
      if (leaf->data.size() % 32 != 0) {
        co_return HashSeqItem(std::unexpected(HashSeqError(HashSeqError::InvalidHashSeq{})));
      }
      leaf_ = std::move(leaf->data);
      // The offset is in bytes and a hash takes 32: a leaf at offset 16384 starts at index 512,
      // and its third hash gets index 514.
      base_ = leaf->offset / 32;
      taken_ = 0;
      // Back to the top, where the first hash is cut from the new leaf; an empty leaf falls
      // through to the next read.
      continue;
    }
    if (auto* e = std::get_if<export_bao::Error>(&*item)) {
      co_return HashSeqItem(std::unexpected(HashSeqError(HashSeqError::Export{std::move(e->error)})));
    }
    // Size, parents and the end marker give nothing.
  }
}

}  // namespace quay_blobs::api

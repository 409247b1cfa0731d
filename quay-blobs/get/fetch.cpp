/*
 * Fetches blobs from a peer over one stream pair and writes them into the local store.
 * remote_fetch sends the encoded request, then reads the answers in the order of the request's
 * ranges: position 0 is the root blob, and later positions are children whose hashes are looked up
 * in the root's content. The two task functions wrap it: one first works out what is missing
 * locally, and both end by sending a closing item to the progress sink and returning the same
 * outcome.
 */
#include "quay-blobs/get/fetch.hpp"

#include "platform/log/log.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;
namespace cn = error::connected_next_error;

namespace {

GetError fetch_local_failure(error::AnyError e) { return GetError::LocalFailure{std::move(e)}; }

}  // namespace

asio::awaitable<std::expected<Stats, GetError>> remote_fetch(api::BlobStoreClient store,
                                                             platform::net::Connection connection,
                                                             GetRequest request, ProgressSink& progress) {
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::unexpected(fetch_local_failure(
        IoError(IoErrorKind::NotConnected, "failed to open stream pair: " + opened.error().message())));
  }
  GetState state;
  platform::net::SendStream tx = std::move(opened->first);
  platform::net::RecvStream rx = std::move(opened->second);
  util::stream::StreamReader reader(rx);
  LOG_TRACE(remote_log_target, "Getting header");
  LOG_DEBUG(fsm_log_target, "sending request");

  std::vector<std::uint8_t> encoded = encode_get_request(request);
  // Checked before any byte is written, so an oversized request fails without reaching the peer.
  if (encoded.size() > max_request_size) co_return std::unexpected(GetError::from(error::ConnectedNextError(cn::RequestTooBig{})));
  // The length is taken now because the buffer is moved away before the counter is updated.
  const std::size_t request_len = encoded.size();
  protocol::Bytes request_bytes(std::move(encoded));
  auto written = co_await util::stream::stream_send_bytes(tx, std::move(request_bytes));
  if (!written) co_return std::unexpected(GetError::from(error::ConnectedNextError(cn::Write{std::move(written.error())})));
  state.counters.other_bytes_written += request_len;
  (void)tx.finish();

  // Loaded at the first child position and then kept, so a request for the root alone does not
  // read it back from the store.
  std::optional<protocol::Bytes> root_content;
  bool check_extra = true;
  protocol::ChunkRangesSeqIter walk(request.ranges);
  while (auto step = walk.next()) {
    auto& [position, ranges] = *step;
    if (position == 0) {
      // All blobs arrive on one stream, so the same reader and state are passed to every call, and
      // the calls must follow the order of the walk. The state gathers the counters for the final
      // stats.
      auto got = co_await remote_execute_get(reader, state, request.hash, std::move(ranges), store, progress);
      if (!got) co_return std::unexpected(std::move(got.error()));
      continue;
    }
    if (!root_content) {
      // The root is read from the store, not from the stream. A request that skips position 0
      // therefore needs the root to be stored already.
      auto content = co_await blobs_get_bytes(store, request.hash);
      if (!content) co_return std::unexpected(fetch_local_failure(std::move(content.error())));
      // The content is a plain run of hashes, so a length that leaves a remainder cannot be split
      // into children.
      if (content->size() % Hash::size != 0) {
        co_return std::unexpected(GetError::BadRequest{error::TextError("invalid hash sequence")});
      }
      root_content = std::move(*content);
    }
    const std::uint64_t k = position - 1;
    // Position 0 is the root, so position 1 is child 0. With three hashes in the root, position 4
    // gives k = 3, which is past the end: the walk stops without an error, and the check for
    // trailing data is skipped.
    if (k >= root_content->size() / Hash::size) {
      check_extra = false;
      break;
    }
    const Hash child = Hash::from_bytes(root_content->span().subspan(k * Hash::size, Hash::size));
    LOG_TRACE(remote_log_target,
              "getting child " + std::to_string(k) + " " + std::string(hash::hash_fmt_short(child).view()));
    auto got = co_await remote_execute_get(reader, state, child, std::move(ranges), store, progress);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }

  if (check_extra) {
    // An empty result means the stream has ended as expected. A surplus byte is only logged, but a
    // failing read fails the whole fetch, even though the requested blobs have been handled by
    // then.
    auto extra = co_await reader.read_buf(1);
    if (!extra) {
      co_return std::unexpected(GetError::from(error::AtClosingNextError(error::at_closing_next_error::Read{std::move(extra.error())})));
    }
    if (!extra->empty()) LOG_ERROR(fsm_log_target, "Unexpected extra data at the end of the stream");
  }
  { auto done_rx = std::move(rx); }
  const Stats stats = state.stats();
  LOG_TRACE(remote_log_target, "get hash seq done", {{"stats", protocol::stats_debug(stats)}});
  co_return stats;
}

namespace {

// Sends `outcome` to `progress` as the last item and gives it back.
asio::awaitable<std::expected<Stats, GetError>> finish_fetch(ProgressSink& progress,
                                                             std::expected<Stats, GetError> outcome) {
  // The item takes a copy of the stats or the error, because the outcome itself is still returned
  // afterwards.
  GetProgressItem last = outcome ? GetProgressItem(get_progress::Done{*outcome})
                                 : GetProgressItem(get_progress::Error{outcome.error()});
  co_await progress.finish(std::move(last));
  co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<Stats, GetError>> remote_fetch_missing_task(api::BlobStoreClient store,
                                                                          platform::net::Connection connection,
                                                                          GetRequest missing, ProgressSink progress) {
  // The sink lives in this coroutine's frame and is lent to remote_fetch by reference, so it is
  // still there for the closing item.
  auto outcome = co_await remote_fetch(std::move(store), std::move(connection), std::move(missing), progress);
  co_return co_await finish_fetch(progress, std::move(outcome));
}

asio::awaitable<std::expected<Stats, GetError>> remote_fetch_task(api::BlobStoreClient store,
                                                                  platform::net::Connection connection,
                                                                  HashAndFormat content, ProgressSink progress) {
  auto info = co_await remote_local_info(store, content);
  if (!info) {
    std::expected<Stats, GetError> failed = std::unexpected(fetch_local_failure(std::move(info.error())));
    co_return co_await finish_fetch(progress, std::move(failed));
  }
  // Nothing is missing, so the connection stays unused and the closing item is Done with default
  // stats.
  if (api::local_info_is_complete(*info)) {
    std::expected<Stats, GetError> nothing_to_fetch = Stats{};
    co_return co_await finish_fetch(progress, std::move(nothing_to_fetch));
  }
  GetRequest missing = local_info_missing(*info);
  // The called task sends the closing item itself; calling finish_fetch here as well would finish
  // the sink twice.
  co_return co_await remote_fetch_missing_task(std::move(store), std::move(connection), std::move(missing),
                                               std::move(progress));
}

}  // namespace quay_blobs::get

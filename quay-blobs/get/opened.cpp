/*
 * Opens a stream for one blob's GET, sends the request and returns the open exchange once the
 * announced size has been read and accepted. The remaining functions are the steps a fetch then
 * takes on it: `take_parent` reads and verifies one hash pair, `read_into` fills a buffer, and
 * `check_stream_end` comes after the last item. They share one StreamReader, so items must be read
 * strictly in the order the decoder has them due.
 */
#include "quay-blobs/get/opened.hpp"

#include <array>

#include "platform/bao/tree.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;
namespace cn = error::connected_next_error;
namespace de = error::decode_error;
namespace bh = error::at_blob_header_next_error;

asio::awaitable<std::expected<OpenedGet, GetError>> open_blob_get(platform::net::Connection connection, Hash hash,
                                                                  ChunkRanges ranges,
                                                                  const std::function<bool(std::uint64_t)>& accepts) {
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::unexpected(GetError::LocalFailure{
        IoError(IoErrorKind::NotConnected, "failed to open stream pair: " + opened.error().message())});
  }
  OpenedGet get{std::move(opened->first), std::make_unique<platform::net::RecvStream>(std::move(opened->second)),
                nullptr, GetState{}, 0};
  // The reader is bound to the heap object, whose address stays the same when `get` is moved to
  // the caller.
  get.stream = std::make_unique<util::stream::StreamReader>(*get.rx);

  std::vector<std::uint8_t> encoded = encode_get_request(single_blob_request(hash, std::move(ranges)));
  // Taken now because `encoded` is moved from in the next statement.
  const std::size_t request_len = encoded.size();
  auto written = co_await util::stream::stream_send_bytes(get.tx, protocol::Bytes(std::move(encoded)));
  if (!written) co_return std::unexpected(GetError::from(error::ConnectedNextError(cn::Write{std::move(written.error())})));
  get.state.counters.other_bytes_written += request_len;
  (void)get.tx.finish();

  std::array<std::uint8_t, size_header_len> header{};
  if (auto read = co_await get.stream->read_bytes(header); !read) {
    // A stream that ends before any header byte means the blob was not found; one cut after 3 of
    // the 8 bytes reports another kind and becomes Read.
    if (read.error().kind() == IoErrorKind::UnexpectedEof) {
      co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::NotFound{})));
    }
    co_return std::unexpected(GetError::from(error::AtBlobHeaderNextError(bh::Read{std::move(read.error())})));
  }
  get.state.counters.other_bytes_read += size_header_len;
  // Least significant byte first: A0 86 01 and five zeros give 160 + 134 * 256 + 65,536 = 100,000.
  for (std::size_t i = 0; i < size_header_len; ++i) get.size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  if (!accepts || !accepts(get.size)) {
    co_return std::unexpected(
        GetError::LocalFailure{IoError(IoErrorKind::InvalidData, "the announced size was refused")});
  }
  // Only one hash fits an empty blob, so the claim is settled here, as a mismatch at chunk 0.
  if (get.size == 0 && hash != Hash::empty()) {
    co_return std::unexpected(GetError::from(DecodeError(de::LeafHashMismatch{0})));
  }
  co_return get;
}

asio::awaitable<std::expected<void, IoError>> read_into(util::stream::StreamReader& stream,
                                                        std::span<std::uint8_t> into) {
  // A refused `read_held` has consumed nothing, so the waiting read starts at the same byte.
  if (stream.read_held(into)) co_return std::expected<void, IoError>{};
  co_return co_await stream.read_bytes(into);
}

GetError read_failure(IoError error, DecodeError at_end) {
  if (error.kind() == IoErrorKind::UnexpectedEof) return GetError::from(std::move(at_end));
  return GetError::from(DecodeError(de::Read{std::move(error)}));
}

asio::awaitable<std::expected<void, GetError>> take_parent(util::stream::StreamReader& stream,
                                                           platform::bao::ResponseDecoder& decoder, GetState& state,
                                                           std::uint64_t node) {
  std::array<std::uint8_t, platform::bao::pair_size> pair{};
  if (auto read = co_await read_into(stream, pair); !read) {
    co_return std::unexpected(read_failure(std::move(read.error()), de::ParentNotFound{node}));
  }
  if (auto item = decoder.parent(std::span<const std::uint8_t, 64>(pair)); !item) {
    co_return std::unexpected(GetError::from(decode_error_of(item.error())));
  }
  // Counted only after the decoder took the pair, so the counters cover verified items alone.
  state.counters.other_bytes_read += platform::bao::pair_size;
  co_return std::expected<void, GetError>{};
}

asio::awaitable<std::expected<void, GetError>> check_stream_end(util::stream::StreamReader& stream) {
  // An empty result is the normal end; a read error here fails the get although every item was
  // verified.
  auto extra = co_await stream.read_buf(1);
  if (!extra) {
    co_return std::unexpected(
        GetError::from(error::AtClosingNextError(error::at_closing_next_error::Read{std::move(extra.error())})));
  }
  if (!extra->empty()) LOG_ERROR(fsm_log_target, "Unexpected extra data at the end of the stream");
  co_return std::expected<void, GetError>{};
}

}  // namespace quay_blobs::get

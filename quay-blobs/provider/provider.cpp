#include "quay-blobs/provider/provider.hpp"

#include <array>

#include "platform/log/log.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/store_calls.hpp"
#include "quay-blobs/get/wire.hpp"
#include "quay-blobs/util/stream/stream.hpp"

namespace quay_blobs::provider {

using platform::error::IoError;
using Result = std::expected<void, ExportBaoError>;

events::TransferStats StreamContext::with_elapsed_since_start() const {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                                   : std::chrono::nanoseconds(0);
  return events::TransferStats{payload_bytes_written, other_bytes_written, bytes_read, elapsed};
}

std::uint64_t handle_get_error_code(const HandleGetError& e) {
  if (const auto* bao = e.get_if<HandleGetError::ExportBao>()) {
    if (const auto* client = bao->source.get_if<ExportBaoError::ClientError>()) {
      return events::progress_error_code(client->source);
    }
  }
  return get::reset_failed;
}

namespace {

asio::awaitable<std::expected<void, IoError>> write_fixed(platform::net::SendStream& send,
                                                          std::span<const std::uint8_t> bytes) {
  auto r = co_await send.write_all(bytes);
  if (!r) co_return std::unexpected(util::stream::io_error_from(r.error()));
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<Result> send_blob(api::BlobStoreClient store, std::uint64_t position, Hash hash,
                                  ChunkRanges ranges, StreamContext& ctx, TransferReporter& reporter) {
  protocol::ExportBaoRequest request{hash, std::move(ranges)};
  auto call = api::blobs_export_bao(store, std::move(request), api::reply_capacity);
  auto items = co_await std::move(call);
  if (!items) {
    co_return std::unexpected(ExportBaoError(error::export_bao_error::Send{error::send_error::ReceiverClosed{}}));
  }
  for (;;) {
    std::optional<protocol::ExportBaoItem> item = co_await items->recv();
    // The stream ending without its end marker is taken as the end.
    if (!item) co_return Result{};
    if (auto* size = std::get_if<protocol::export_bao::Size>(&*item)) {
      (void)co_await reporter.report_started(position, hash, size->size);
      std::array<std::uint8_t, get::size_header_len> header{};
      for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(size->size >> (8 * i));
      auto w = co_await write_fixed(ctx.send, header);
      if (!w) co_return std::unexpected(ExportBaoError::from(std::move(w.error())));
      ctx.other_bytes_written += header.size();
    } else if (auto* parent = std::get_if<protocol::export_bao::Parent>(&*item)) {
      std::array<std::uint8_t, 64> pair{};
      std::copy(parent->left.as_bytes().begin(), parent->left.as_bytes().end(), pair.begin());
      std::copy(parent->right.as_bytes().begin(), parent->right.as_bytes().end(), pair.begin() + 32);
      auto w = co_await write_fixed(ctx.send, pair);
      if (!w) co_return std::unexpected(ExportBaoError::from(std::move(w.error())));
      ctx.other_bytes_written += pair.size();
    } else if (auto* leaf = std::get_if<protocol::export_bao::Leaf>(&*item)) {
      const std::uint64_t len = leaf->data.size();
      const std::uint64_t end = leaf->offset + len;
      auto w = co_await util::stream::stream_send_bytes(ctx.send, std::move(leaf->data));
      if (!w) co_return std::unexpected(ExportBaoError::from(std::move(w.error())));
      ctx.payload_bytes_written += len;
      auto reported = co_await reporter.report_progress(len, end);
      if (!reported) co_return std::unexpected(ExportBaoError::from(std::move(reported.error())));
    } else if (auto* e = std::get_if<protocol::export_bao::Error>(&*item)) {
      co_return std::unexpected(ExportBaoError::from_encoder(std::move(e->error)));
    } else {
      co_return Result{};
    }
  }
}

asio::awaitable<std::expected<void, HandleGetError>> provider_handle_get(api::BlobStoreClient store,
                                                                         GetRequest request, StreamContext& ctx,
                                                                         events::EventSender events) {
  GetRequest announced = request;
  auto opened = co_await events.open_request(std::move(announced), ctx.connection, ctx.request_index);
  if (!opened) {
    (void)ctx.send.reset(events::progress_error_code(opened.error()));
    co_return std::unexpected(HandleGetError::from(ExportBaoError::from(std::move(opened.error()))));
  }
  TransferReporter reporter = std::move(*opened);
  auto end = co_await util::stream::recv_stream_expect_end(ctx.recv);
  if (!end) co_return std::unexpected(HandleGetError::from(ExportBaoError::from(std::move(end.error()))));
  LOG_DEBUG(log_target, "get received request", {{"hash", request.hash.to_hex()}});

  std::expected<void, HandleGetError> outcome;
  std::optional<protocol::Bytes> root;
  protocol::ChunkRangesSeqIter walk(request.ranges);
  while (auto step = walk.next()) {
    auto& [position, ranges] = *step;
    Hash hash = request.hash;
    if (position > 0) {
      if (!root) {
        auto content = co_await get::blobs_get_bytes(store, request.hash);
        if (!content) {
          outcome = std::unexpected(HandleGetError::from(std::move(content.error())));
          break;
        }
        if (content->size() % Hash::size != 0) {
          outcome = std::unexpected(HandleGetError(error::handle_get_error::InvalidHashSeq{}));
          break;
        }
        root = std::move(*content);
      }
      const std::uint64_t child = position - 1;
      if (child >= root->size() / Hash::size) break;
      hash = Hash::from_bytes(root->span().subspan(child * Hash::size, Hash::size));
    }
    auto sent = co_await send_blob(store, position, hash, std::move(ranges), ctx, reporter);
    if (!sent) {
      outcome = std::unexpected(HandleGetError::from(std::move(sent.error())));
      break;
    }
  }

  if (outcome) {
    (void)co_await reporter.report_completed(ctx.with_elapsed_since_start());
    co_return outcome;
  }
  (void)ctx.send.reset(handle_get_error_code(outcome.error()));
  (void)co_await reporter.report_aborted(ctx.with_elapsed_since_start());
  co_return outcome;
}

}  // namespace quay_blobs::provider

/*
 * Turns the export of each wanted blob into response bytes on a request's stream.
 * provider_handle_get opens the request with the events, walks the wanted positions and hands each
 * one's hash and ranges to send_blob, which gathers encoded items in a Run; write_run sends a run
 * and reports progress. The byte counts live in the StreamContext and grow across all blobs of a
 * request, while Run and Unreported start afresh with each blob. An error inside the walk ends it
 * and is turned into a reset code and an abort report at the end of provider_handle_get.
 */
#include "quay-blobs/provider/provider.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

// Only a client error nested in an export error carries a code of its own; every other failure
// falls through to the general one.
std::uint64_t handle_get_error_code(const HandleGetError& e) {
  if (const auto* bao = e.get_if<HandleGetError::ExportBao>()) {
    if (const auto* client = bao->source.get_if<ExportBaoError::ClientError>()) {
      return events::progress_error_code(client->source);
    }
  }
  return get::reset_failed;
}

namespace {

// Items that are already waiting in the export go out as one write of up to
// this many bytes: one hold of the connection's lock and one flush per run
// instead of one per chunk group.
constexpr std::size_t max_run_bytes = 256 * 1024;

// Encoded bytes not written yet, with what to count and report once they are.
struct Run {
  // In wire order: write_run hands them over as they stand, so a part must be appended in the
  // order its item came.
  std::vector<platform::net::Bytes> parts;
  std::size_t bytes = 0;
  std::uint64_t other = 0;
  // The leaves' payload, and where the last one ended.
  std::uint64_t payload = 0;
  // Stays empty for a run of headers and pairs only, which tells write_run that there is no new
  // end offset to report.
  std::optional<std::uint64_t> sent_up_to;

  // Goes by parts, not bytes, so a leaf of length zero still makes the run count as holding
  // something.
  bool empty() const { return parts.empty(); }
  // The size header and parent pairs are gathered into shared blocks, those
  // that follow each other into one part: one allocation and one part for a
  // run of pairs instead of one of each for every pair.
  void add_other(std::span<const std::uint8_t> b) {
    // Joining needs room in the block and the last part to be the block's latest bytes. An 8-byte
    // size header followed by a 64-byte pair becomes one part of 72 bytes; after a leaf the last
    // part is the leaf's, so the next pair starts a new part, though still in the same block. This
    // is worked out before the block may be replaced below.
    const bool joins = block && block->capacity() - block->size() >= b.size() && other_start &&
                       other_start + other_len == block->data() + block->size() && !parts.empty() &&
                       parts.back().data() == other_start;
    if (!block || block->capacity() - block->size() < b.size()) {
      block = std::make_shared<std::vector<std::uint8_t>>();
      // Reserving up front and never inserting past the capacity keeps the vector from
      // reallocating, which would leave the pointers in earlier parts dangling. With a capacity of
      // 4096, a header and 63 pairs take 4040 bytes, and the next pair opens a new block.
      block->reserve(std::max(other_block, b.size()));
    }
    const std::uint8_t* at = block->data() + block->size();
    block->insert(block->end(), b.begin(), b.end());
    if (joins) {
      other_len += b.size();
      // Same start, greater length: the last part is replaced by a longer one and the number of
      // parts does not change.
      parts.back() = platform::net::Bytes::from_owner(block, other_start, other_len);
    } else {
      other_start = at;
      other_len = b.size();
      parts.push_back(platform::net::Bytes::from_owner(block, at, b.size()));
    }
    bytes += b.size();
    other += b.size();
  }

 private:
  static constexpr std::size_t other_block = 4096;
  std::shared_ptr<std::vector<std::uint8_t>> block;
  const std::uint8_t* other_start = nullptr;
  std::size_t other_len = 0;
};

// Payload written and not reported yet. It is reported once it reaches
// `progress_step` and at the end of the blob's items: each report wakes the
// observer, and the end offset it carries counts every leaf before it.
constexpr std::uint64_t progress_step = 1 << 20;

// Outlives the single runs of a blob, so that payload too small to report is carried over to the
// next write.
struct Unreported {
  std::uint64_t payload = 0;
  std::optional<std::uint64_t> sent_up_to;
};

// Writes what the run holds; `last` when no more leaves of this blob follow.
asio::awaitable<Result> write_run(Run& run, Unreported& unreported, bool last, StreamContext& ctx,
                                  TransferReporter& reporter) {
  if (!run.empty()) {
    // The caller's run is reset before the wait, block included, so the next item starts a new
    // block and cannot touch bytes being sent.
    Run taken = std::exchange(run, Run{});
    auto w = co_await util::stream::stream_send_chunks(ctx.send, std::move(taken.parts));
    if (!w) co_return std::unexpected(ExportBaoError::from(std::move(w.error())));
    // Counted only once the write has succeeded; a failed write leaves the totals as they were.
    ctx.other_bytes_written += taken.other;
    ctx.payload_bytes_written += taken.payload;
    if (taken.sent_up_to) {
      unreported.payload += taken.payload;
      unreported.sent_up_to = taken.sent_up_to;
    }
  }
  // Without a leaf there is nothing to report. With runs of 262,144 payload bytes each, the first
  // three return here and the fourth reaches 1,048,576 and is reported; `last` lets a smaller
  // remainder through.
  if (!unreported.sent_up_to || (!last && unreported.payload < progress_step)) co_return Result{};
  const Unreported due = std::exchange(unreported, Unreported{});
  auto reported = co_await reporter.report_progress(due.payload, *due.sent_up_to);
  if (!reported) co_return std::unexpected(ExportBaoError::from(std::move(reported.error())));
  co_return Result{};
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
  Run run;
  Unreported unreported;
  for (;;) {
    std::optional<protocol::ExportBaoItem> item;
    // With nothing held it is fine to wait for the next item; with something held the channel is
    // only polled, so encoded bytes are not kept back while the export is slow.
    if (run.empty()) {
      item = co_await items->recv();
    } else {
      auto ready = items->try_recv();
      if (ready) {
        item = std::move(*ready);
      } else if (ready.error() == platform::runtime::mpsc::TryRecvError::empty) {
        // Nothing more has come: what is held goes out before waiting.
        auto written = co_await write_run(run, unreported, false, ctx, reporter);
        if (!written) co_return written;
        // The run is empty now, so the next round takes the waiting branch instead of polling
        // again.
        continue;
      }
    }
    const bool data = item && (std::holds_alternative<protocol::export_bao::Parent>(*item) ||
                               std::holds_alternative<protocol::export_bao::Leaf>(*item));
    // Anything but a pair or leaf first flushes what is held, so an error item is returned only
    // after the data before it was written and reported. A poll that failed for another reason
    // than an empty channel leaves `item` unset and comes here too.
    if (!data) {
      auto written = co_await write_run(run, unreported, true, ctx, reporter);
      if (!written) co_return written;
    }
    // The stream ending without its end marker is taken as the end.
    if (!item) co_return Result{};
    if (auto* size = std::get_if<protocol::export_bao::Size>(&*item)) {
      (void)co_await reporter.report_started(position, hash, size->size);
      std::array<std::uint8_t, get::size_header_len> header{};
      // Least significant byte first: 100,000 is 0x0186A0 and goes out as A0 86 01 followed by
      // zeros.
      for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(size->size >> (8 * i));
      run.add_other(header);
    } else if (auto* parent = std::get_if<protocol::export_bao::Parent>(&*item)) {
      std::array<std::uint8_t, 64> pair{};
      std::copy(parent->left.as_bytes().begin(), parent->left.as_bytes().end(), pair.begin());
      std::copy(parent->right.as_bytes().begin(), parent->right.as_bytes().end(), pair.begin() + 32);
      run.add_other(pair);
    } else if (auto* leaf = std::get_if<protocol::export_bao::Leaf>(&*item)) {
      // Taken before the data is moved out below.
      const std::uint64_t len = leaf->data.size();
      run.payload += len;
      // An absolute end offset within the blob, not a sum of what was sent: a range that starts
      // late reports a large offset for little payload.
      run.sent_up_to = leaf->offset + len;
      run.bytes += len;
      run.parts.push_back(util::stream::transport_bytes(std::move(leaf->data)));
    } else if (auto* e = std::get_if<protocol::export_bao::Error>(&*item)) {
      co_return std::unexpected(ExportBaoError::from_encoder(std::move(e->error)));
    } else {
      co_return Result{};
    }
    // Checked after the item was added, so a run may exceed the limit by part of its last item.
    if (run.bytes >= max_run_bytes) {
      auto written = co_await write_run(run, unreported, false, ctx, reporter);
      if (!written) co_return written;
    }
  }
}

asio::awaitable<std::expected<void, HandleGetError>> provider_handle_get(api::BlobStoreClient store,
                                                                         GetRequest request, StreamContext& ctx,
                                                                         events::EventSender events) {
  GetRequest announced = request;
  auto opened = co_await events.open_request(std::move(announced), ctx.connection, ctx.request_index);
  // A refused request ends here: there is no reporter yet, so the reset is all that tells of it.
  if (!opened) {
    (void)ctx.send.reset(events::progress_error_code(opened.error()));
    co_return std::unexpected(HandleGetError::from(ExportBaoError::from(std::move(opened.error()))));
  }
  TransferReporter reporter = std::move(*opened);
  auto end = co_await util::stream::recv_stream_expect_end(ctx.recv);
  if (!end) co_return std::unexpected(HandleGetError::from(ExportBaoError::from(std::move(end.error()))));
  LOG_DEBUG(log_target, "get received request", {{"hash", request.hash.to_hex()}});

  std::expected<void, HandleGetError> outcome;
  // The root's content, loaded at the first wanted child and kept for the later ones; a request
  // for the root alone never loads it.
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
        // A remainder means the content is not a list of hashes. If the root itself was wanted,
        // its part has already gone out by now.
        if (content->size() % Hash::size != 0) {
          outcome = std::unexpected(HandleGetError(error::handle_get_error::InvalidHashSeq{}));
          break;
        }
        root = std::move(*content);
      }
      // Position 0 is the root, so position 1 is the hash in bytes 0 to 31. A root of 96 bytes has
      // children 0 to 2, and position 4 (child 3) leaves the loop with a successful outcome, which
      // is how ranges that go on without end are stopped.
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

/*
 * Turns three store requests into awaitable calls that report failure as a value. Reading a blob
 * exports all its chunks and drains the reply stream, testing each leaf against the running offset
 * and any announced size before keeping its bytes. Starting an import gives the store one end of
 * two new channels and the caller the other ends, so items and the final answer travel after the
 * call has returned.
 */
#include "quay-blobs/get/store_calls.hpp"

#include <vector>

#include "platform/error/overloaded.hpp"
#include "quay-blobs/api/blobs.hpp"

namespace quay_blobs::get {

using platform::error::IoError;
using platform::error::IoErrorKind;

namespace {

// Wraps a malformed stream the same way as an error item from the store, with InvalidData as its
// kind.
ExportBaoError bad_leaves(std::string text) {
  return ExportBaoError::from_encoder(IoError(IoErrorKind::InvalidData, std::move(text)));
}

}  // namespace

asio::awaitable<std::expected<Bytes, ExportBaoError>> blobs_get_bytes(BlobStoreClient client, Hash hash) {
  protocol::ExportBaoRequest request{hash, protocol::ChunkRanges::all()};
  auto call = api::blobs_export_bao(client, std::move(request), api::reply_capacity);
  auto items = co_await std::move(call);
  if (!items) {
    co_return std::unexpected(ExportBaoError(error::export_bao_error::Send{error::send_error::ReceiverClosed{}}));
  }
  std::optional<std::uint64_t> size;
  std::uint64_t next_offset = 0;
  std::optional<Bytes> single;
  std::vector<std::uint8_t> joined;
  std::size_t leaves = 0;
  for (;;) {
    std::optional<protocol::ExportBaoItem> item = co_await items->recv();
    if (!item) break;
    if (auto* s = std::get_if<protocol::export_bao::Size>(&*item)) {
      size = s->size;
      continue;
    }
    if (auto* e = std::get_if<protocol::export_bao::Error>(&*item)) {
      co_return std::unexpected(ExportBaoError::from_encoder(std::move(e->error)));
    }
    if (std::holds_alternative<protocol::export_bao::Done>(*item)) break;
    auto* leaf = std::get_if<protocol::export_bao::Leaf>(&*item);
    if (leaf == nullptr) continue;  // hash pairs carry nothing of the content
    if (leaf->offset != next_offset) co_return std::unexpected(bad_leaves("export leaves are not contiguous"));
    next_offset += leaf->data.size();
    // Tested before the copy, so an excess leaf is never joined: with a size of 100, a first leaf
    // of 16384 bytes stops here.
    if (size && next_offset > *size) co_return std::unexpected(bad_leaves("export leaves run past the blob's size"));
    ++leaves;
    // The first leaf is only moved; copying starts when a second one shows that joining is needed.
    // Leaves of 16384 and 1 bytes both end up in `joined`, and `single` is emptied.
    if (leaves == 1) {
      single = std::move(leaf->data);
    } else {
      if (leaves == 2) {
        if (size) joined.reserve(*size);
        joined.insert(joined.end(), single->span().begin(), single->span().end());
        single.reset();
      }
      joined.insert(joined.end(), leaf->data.span().begin(), leaf->data.span().end());
    }
  }
  // A missing size counts as 0, so content without one fails. A stream that stops early fails too,
  // such as 16384 bytes of an announced 40000.
  if (next_offset != size.value_or(0)) co_return std::unexpected(bad_leaves("export leaves do not add up to the blob's size"));
  if (leaves == 0) co_return Bytes{};
  if (leaves == 1) co_return std::move(*single);
  co_return Bytes(std::move(joined));
}

asio::awaitable<std::expected<BaoImport, StoreRpcError>> blobs_import_bao(BlobStoreClient client, Hash hash,
                                                                         std::uint64_t size, std::size_t capacity) {
  // The first end of each channel sends and the second receives: the store gets the item receiver
  // and the reply sender.
  auto items = platform::runtime::mpsc::channel<protocol::BaoImportRun>(capacity);
  auto reply = platform::runtime::oneshot::channel<protocol::UnitResult>();
  api::ImportBaoMsg msg{protocol::ImportBaoRequest{hash, size}, std::move(reply.first), std::move(items.second), {}};
  api::StoreMessage message(std::move(msg));
  const bool sent = co_await client.send(std::move(message));
  if (!sent) co_return std::unexpected(api::store_gone_error());
  co_return BaoImport{std::move(items.first), std::move(reply.second)};
}

asio::awaitable<std::expected<void, StoreRpcError>> store_shutdown(BlobStoreClient client) {
  protocol::ShutdownRequest request;
  auto r = co_await client.rpc(std::move(request));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, StoreRpcError>{};
}

}  // namespace quay_blobs::get

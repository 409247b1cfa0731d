// The blob calls of the store client (log target quay_blobs::api::blobs).
//
// Builders (`blobs_import_bytes`, `blobs_observe`, `blobs_export_path`,
// `blobs_export_bao`) log their request at TRACE when they are called and send
// it when the returned call is first awaited; `blobs_delete` logs when it is
// first awaited; `blobs_list_call` logs nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/client.hpp"
#include "quay-blobs/error/traced_variant.hpp"

namespace quay_blobs::api {

inline constexpr std::string_view blobs_log_target = "quay_blobs::api::blobs";
// Every streaming call's reply capacity (but the empty blob's observe).
inline constexpr std::size_t reply_capacity = 32;

template <class Item>
using StreamCall = asio::awaitable<std::expected<ItemReceiver<Item>, StoreRpcError>>;

// BLAKE3 of zero bytes.
Hash empty_blob_hash();

// Deletes `hashes` (one request, whatever its length) without force: the store
// keeps the hashes it protects. Success once the store handled the whole list.
asio::awaitable<std::expected<void, StoreRpcError>> blobs_delete(BlobStoreClient client, std::vector<Hash> hashes);

// Watches what the store holds of `hash`. For the empty blob no request is sent:
// the stream holds one complete bitfield of size 0.
StreamCall<Bitfield> blobs_observe(const BlobStoreClient& client, Hash hash);
// The source of the empty blob's observe stream.
ItemReceiver<Bitfield> blobs_observe_call();
// The first bitfield of an observe stream: the state when the store answered.
asio::awaitable<std::expected<Bitfield, StoreRpcError>> observe_progress_wait(StreamCall<Bitfield> call);
// The first bitfield of the stream that meets `condition`; the stream ending
// first is "unexpected end of stream".
asio::awaitable<std::expected<Bitfield, StoreRpcError>> observe_progress_wait(
    StreamCall<Bitfield> call, std::function<bool(const Bitfield&)> condition);

StreamCall<ExportProgressItem> blobs_export_path(const BlobStoreClient& client, ExportPathRequest request);
// Drives an export to a path to its end: the exported size.
asio::awaitable<std::expected<std::uint64_t, StoreRpcError>> export_path_progress_finish(
    StreamCall<ExportProgressItem> call);

StreamCall<ExportBaoItem> blobs_export_bao(const BlobStoreClient& client, ExportBaoRequest request,
                                           std::size_t capacity);
StreamCall<ListItem> blobs_list_call(const BlobStoreClient& client);

// The add stream of `blobs_import_bytes`: sends the request when first read and
// gives the store's progress items until the store ends the stream. A failure to
// send becomes one `Error` item (a closed store: broken pipe).
class AddProgress {
 public:
  AddProgress(BlobStoreClient client, ImportBytes request) : client_(std::move(client)), request_(std::move(request)) {}
  AddProgress(AddProgress&&) = default;

  asio::awaitable<std::optional<ImportProgressItem>> next();
  const BlobStoreClient& client() const { return client_; }

 private:
  BlobStoreClient client_;
  std::optional<ImportBytes> request_;
  std::optional<ItemReceiver<ImportProgressItem>> items_;
  bool ended_ = false;
};

AddProgress blobs_import_bytes(const BlobStoreClient& client, ImportBytes request);

// Sends `ClearProtectedRequest` / `SyncDbRequest` (one answer each).
asio::awaitable<std::expected<void, StoreRpcError>> blobs_clear_protected(BlobStoreClient client);
asio::awaitable<std::expected<void, StoreRpcError>> blobs_sync_db(BlobStoreClient client);

namespace hash_seq_error {
struct InvalidHashSeq {
  static constexpr std::string_view name = "InvalidHashSeq";
  error::Meta meta{};
  std::string text() const { return "invalid hash sequence"; }
};
// The export's own failure; it stands for that error in its texts.
struct Export {
  static constexpr std::string_view name = "Export";
  static constexpr bool transparent = true;
  platform::error::IoError source;
  error::Meta meta{};
};
}  // namespace hash_seq_error

// An error item of a hash-sequence read.
class HashSeqError final
    : public error::TracedVariantError<HashSeqError, hash_seq_error::InvalidHashSeq, hash_seq_error::Export> {
 public:
  static constexpr std::string_view type_name = "HashSeqError";
  using InvalidHashSeq = hash_seq_error::InvalidHashSeq;
  using Export = hash_seq_error::Export;
  using TracedVariantError::TracedVariantError;
};

struct HashSeqEntry {
  std::uint64_t index = 0;
  Hash hash;
};
using HashSeqItem = std::expected<HashSeqEntry, HashSeqError>;

// The children of a hash sequence, read through a store client as a lazy stream
// of (index, hash) pairs. Error items never end the stream; the consumer decides.
class HashSeqStream {
 public:
  explicit HashSeqStream(StreamCall<ExportBaoItem> call) : call_(std::move(call)) {}
  HashSeqStream(HashSeqStream&&) = default;

  asio::awaitable<std::optional<HashSeqItem>> next();

 private:
  std::optional<StreamCall<ExportBaoItem>> call_;
  std::optional<ItemReceiver<ExportBaoItem>> items_;
  Bytes leaf_;
  std::uint64_t base_ = 0;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

// Exports every chunk of `hash` (capacity 32) and reads it as a hash sequence.
HashSeqStream read_hash_seq_blob(const BlobStoreClient& client, Hash hash);

// The store's side of a byte-stream upload: the data pieces the client sends,
// until `End`. The client's channel closing before `End` gives one error of
// kind unexpected end of file (no message), then the end.
class ByteStreamUpdates {
 public:
  using Item = std::expected<Bytes, platform::error::IoError>;
  explicit ByteStreamUpdates(ItemReceiver<ByteStreamUpdate> updates) : updates_(std::move(updates)) {}
  ByteStreamUpdates(ByteStreamUpdates&&) = default;

  asio::awaitable<std::optional<Item>> next();

 private:
  ItemReceiver<ByteStreamUpdate> updates_;
  bool ended_ = false;
};
ByteStreamUpdates byte_stream_updates_into_stream(ItemReceiver<ByteStreamUpdate> updates);

}  // namespace quay_blobs::api

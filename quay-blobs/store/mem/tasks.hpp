// The memory store's command tasks and what each yields to the actor's loop.
// Tasks never touch the actor's state: they work on the entries the actor
// hands them and on their message's own channels.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "quay-blobs/api/message.hpp"
#include "quay-blobs/store/mem/entry.hpp"
#include "quay-blobs/util/temp_tag.hpp"

namespace quay_blobs::store::mem {

// A finished import, waiting for the loop to make its entry complete and to
// send `Done` with a temporary tag on `progress`.
struct MemImportEntry {
  Bytes data;
  Bytes outboard;
  Hash root;
  protocol::BlobFormat format = protocol::BlobFormat::Raw;
  protocol::Scope scope = 0;
  api::ItemSender<protocol::ImportProgressItem> progress;
};

namespace task_result {
struct Unit {};
struct Import {
  std::expected<MemImportEntry, IoError> result;
};
struct Scope {
  protocol::Scope scope = 0;
};
}  // namespace task_result
using MemTaskResult = std::variant<task_result::Unit, task_result::Import, task_result::Scope>;

// Imports (the whole blob from the client).
asio::awaitable<MemTaskResult> mem_import_bytes_task(api::ImportBytesMsg msg);
asio::awaitable<MemTaskResult> mem_import_byte_stream_task(api::ImportByteStreamMsg msg);
asio::awaitable<MemTaskResult> mem_import_path_task(api::ImportPathMsg msg);

// Verified parents and leaves into a partial entry.
asio::awaitable<MemTaskResult> mem_import_bao_task(MemEntry entry, api::ImportBaoMsg msg);

// Exports and observing; `entry` is null when the store has no such blob.
asio::awaitable<MemTaskResult> mem_export_bao_task(MemEntry entry, api::ExportBaoMsg msg);
asio::awaitable<MemTaskResult> mem_export_ranges_task(MemEntry entry, api::ExportRangesMsg msg);
asio::awaitable<MemTaskResult> mem_export_path_task(MemEntry entry, api::ExportPathMsg msg);
asio::awaitable<MemTaskResult> mem_observe_task(MemEntry entry, api::ObserveMsg msg);

// Listing from a snapshot, and a batch over its scope's table.
asio::awaitable<MemTaskResult> mem_list_blobs_task(std::vector<Hash> snapshot, api::ListMsg msg);
asio::awaitable<MemTaskResult> mem_batch_task(api::BatchMsg msg, protocol::Scope scope,
                                              std::shared_ptr<util::TempTagScope> table);

// Applies one verified-import item to a partial entry of a blob of `size`
// bytes (what the bao import task does per item); complete entries drop it.
// Refuses a leaf whose end passes 2^64 - 1 before writing anything.
std::expected<void, IoError> mem_apply_bao_item(const MemEntry& entry, std::uint64_t size,
                                                const protocol::BaoImportItem& item);

}  // namespace quay_blobs::store::mem

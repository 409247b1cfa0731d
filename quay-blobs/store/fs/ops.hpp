// The entry operations of the file store: the import tasks, and the per-hash
// operations its entities run (finishing an import, receiving verified
// chunks, observing, and the three exports).
//
// Every operation answers its requester itself, on the reply channel of its
// message. File, database and hashing work goes to the runtime's blocking
// pool; an entry's storage is locked only for one read, or for the write of
// one batch, never across a suspension.
#pragma once

#include <memory>

#include "quay-blobs/store/fs/fs.hpp"
#include "quay-blobs/util/temp_tag.hpp"

namespace quay_blobs::store::fs {

inline constexpr std::string_view import_log_target = "quay_blobs::store::fs::import";

// The requester has dropped its end of a reply stream.
platform::error::IoError requester_gone();

// Puts `item` on `tx` only if there is room now; fails only when the
// requester is gone. Safe from any thread.
template <class T>
std::expected<void, platform::error::IoError> offer(const api::ItemSender<T>& tx, T item) {
  auto copy = tx;
  auto r = copy.try_send(std::move(item));
  if (!r && r.error().is_closed()) return std::unexpected(requester_gone());
  return {};
}

// Waits for room, then puts `item`; fails when the requester is gone.
template <class T>
asio::awaitable<std::expected<void, platform::error::IoError>> announce(const api::ItemSender<T>& tx, T item) {
  auto copy = tx;
  auto r = co_await copy.send(std::move(item));
  if (!r) co_return std::unexpected(requester_gone());
  co_return std::expected<void, platform::error::IoError>();
}

// ---- import tasks (run by the main actor as tasks of the store) ----
// An import's temp files hold nothing anyone reads once it has failed: the
// task, or the entity that could not finish it, removes them (a file already
// moved to its owned place is simply no longer there).
using TempPaths = std::vector<std::filesystem::path>;
void remove_temp_file(const std::filesystem::path& path);  // blocking
asio::awaitable<void> remove_temp_files(TempPaths paths);   // on the blocking pool
// The temp data and outboard files an entry still names.
TempPaths import_entry_temp_paths(const ImportEntry& entry);

asio::awaitable<void> import_bytes(api::ImportBytesMsg msg, std::shared_ptr<StoreTaskContext> ctx);
asio::awaitable<void> import_byte_stream(api::ImportByteStreamMsg msg, std::shared_ptr<StoreTaskContext> ctx);
asio::awaitable<void> import_path(api::ImportPathMsg msg, std::shared_ptr<StoreTaskContext> ctx);

// Hash and outboard of an import's data: the outboard in memory when it
// fits `max_outboard_inlined`, else in a fresh temp file. Offers the offset
// of each chunk group to `progress` before it is read. Blocking.
struct ImportOutboard {
  Hash hash;
  std::variant<protocol::Bytes, std::filesystem::path> outboard;
};
std::expected<ImportOutboard, platform::error::IoError> compute_import_outboard(
    const ImportSource& source, const options::FsStoreOptions& options,
    const api::ItemSender<protocol::ImportProgressItem>& progress);

// ---- per-hash operations ----
asio::awaitable<void> finish_import(ImportEntry entry, ::quay_blobs::util::TempTag tag,
                                    api::ItemSender<protocol::ImportProgressItem> reply, EntityContext ctx);
asio::awaitable<void> import_bao(api::ImportBaoMsg msg, EntityContext ctx);
asio::awaitable<void> observe(api::ObserveMsg msg, EntityContext ctx);
asio::awaitable<void> export_path(api::ExportPathMsg msg, EntityContext ctx);
asio::awaitable<void> export_bao(api::ExportBaoMsg msg, EntityContext ctx);
asio::awaitable<void> export_ranges(api::ExportRangesMsg msg, EntityContext ctx);

// How an export's copy step filled its target.
enum class CopyOutcome { Reflinked, Copied };
std::string_view copy_outcome_name(CopyOutcome outcome);

// Makes `target` hold the `size` bytes of `source`: a clone when the file
// system can, else a copy in pieces of 1 MiB, offering each piece's offset to
// `progress`. What was written stays when it fails. Blocking.
std::expected<CopyOutcome, platform::error::IoError> fs_export_copy_data(
    const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size,
    const api::ItemSender<protocol::ExportProgressItem>& progress, const CloneFile& clone_file);

bool is_empty_hash(const Hash& hash);

// Ends a pin; true when its hash was deleted meanwhile. Only then are files
// removed, on the blocking pool; otherwise it ends on the calling thread.
asio::awaitable<bool> finish_pin(delete_set::PinGuard& pin);

}  // namespace quay_blobs::store::fs

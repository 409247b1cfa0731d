/*
 * Opens the four metadata tables within a caller's transaction and converts key-value errors into
 * the error types used above them. Both opening functions stop at the first table that fails and
 * return its error, so a caller gets the whole set or nothing. Ending or committing the
 * transaction stays with the caller.
 */
#include "quay-blobs/store/fs/meta/tables.hpp"

namespace quay_blobs::store::fs::meta {

// Missing tables are created, so one committed call is enough for later read opens to succeed.
std::expected<WriteTables, KvError> open_meta_tables(const platform::kv::WriteTxn& txn,
                                                     delete_set::DeleteSetHandle delete_set) {
  auto blobs = platform::kv::open_table(txn, blobs_table);
  if (!blobs) return std::unexpected(blobs.error());
  auto tags = platform::kv::open_table(txn, tags_table);
  if (!tags) return std::unexpected(tags.error());
  auto data = platform::kv::open_table(txn, inline_data_table);
  if (!data) return std::unexpected(data.error());
  auto outboard = platform::kv::open_table(txn, inline_outboard_table);
  if (!outboard) return std::unexpected(outboard.error());
  return WriteTables{*blobs, *tags, *data, *outboard, std::move(delete_set)};
}

// Fails on a database where the tables were never created.
std::expected<ReadTables, KvError> open_meta_tables_read(const platform::kv::ReadTxn& txn) {
  auto blobs = platform::kv::open_table(txn, blobs_table);
  if (!blobs) return std::unexpected(blobs.error());
  auto tags = platform::kv::open_table(txn, tags_table);
  if (!tags) return std::unexpected(tags.error());
  auto data = platform::kv::open_table(txn, inline_data_table);
  if (!data) return std::unexpected(data.error());
  auto outboard = platform::kv::open_table(txn, inline_outboard_table);
  if (!outboard) return std::unexpected(outboard.error());
  return ReadTables{*blobs, *tags, *data, *outboard};
}

ActorError actor_error_from(KvError e, quay_blobs::error::Meta meta) {
  using platform::kv::KvErrorKind;
  quay_blobs::error::AnyError source(std::move(e), quay_blobs::error::Meta::none());
  // The error has been moved into the wrapper, so its kind is read from there. The cast holds
  // because the wrapper was just built from a KvError.
  const auto kind = static_cast<const KvError&>(source.get()).kind();
  switch (kind) {
    case KvErrorKind::Table: return ActorError::Table{source, std::move(meta)};
    case KvErrorKind::Database: return ActorError::Database{source, std::move(meta)};
    case KvErrorKind::Transaction: return ActorError::Transaction{source, std::move(meta)};
    case KvErrorKind::Commit: return ActorError::Commit{source, std::move(meta)};
    // Leaves the switch for the return below, which also serves as the function's final return.
    case KvErrorKind::Storage: break;
  }
  return ActorError::Storage{source, std::move(meta)};
}

// The io error reads as the wrapped one, which stays reachable as its cause.
platform::error::IoError io_error_from_actor_error(platform::error::IoErrorKind kind, const ActorError& e) {
  // The error is copied into shared ownership, so the result can outlive the reference passed in.
  return platform::error::IoError(kind, std::make_shared<const ActorError>(e));
}

platform::error::IoError io_error_from_storage_error(platform::error::IoErrorKind kind, const KvError& e) {
  return platform::error::IoError(kind, std::make_shared<const KvError>(e));
}

}  // namespace quay_blobs::store::fs::meta

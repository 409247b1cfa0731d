// Errors of the blob stores: the blob API's general error (`BlobApiError`, whose
// type name in its messages is "Error"), the error of every store client call
// (`StoreRpcError`) and the error of the file store's metadata actor (`ActorError`).
#pragma once

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/channel_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"
#include "quay-blobs/error/variant_kinds.hpp"

namespace quay_blobs::error {

// The blob API's general error: one variant, `Io`, that holds an I/O error. It
// records no location; its message is "Error::Io" and its source the I/O error.
class BlobApiError final : public TracedError {
 public:
  explicit BlobApiError(IoError io) : io_(std::move(io)) {}
  // An I/O error of the given kind with the given words.
  static BlobApiError io(platform::error::IoErrorKind kind, std::string text) {
    return BlobApiError(IoError(kind, std::move(text)));
  }

  const IoError& io_error() const { return io_; }

  std::string level_message() const override { return "Error::Io"; }
  const Meta* meta() const override { return nullptr; }
  const platform::error::Error* source() const override { return &io_; }
  std::string structural() const override;

 private:
  IoError io_;
};

class StoreRpcError;
namespace store_rpc_error {
using Rpc = Prefixed<StoreRpcError, "Rpc", "rpc error: ", ChannelError>;
using Inner = Prefixed<StoreRpcError, "Inner", "inner error: ", BlobApiError>;
}  // namespace store_rpc_error

// The error of a call on the blob store client: `Rpc` when the call was not
// carried through, `Inner` when the store answered with an error or its answers
// broke the call's contract.
class StoreRpcError final
    : public TracedVariantError<StoreRpcError, store_rpc_error::Rpc, store_rpc_error::Inner> {
 public:
  static constexpr std::string_view type_name = "StoreRpcError";
  using Rpc = store_rpc_error::Rpc;
  using Inner = store_rpc_error::Inner;
  using TracedVariantError::TracedVariantError;

  // A request-channel failure, recording the caller's place.
  static StoreRpcError from(ChannelError e, Meta meta = Meta()) { return Rpc{std::move(e), std::move(meta)}; }
  static StoreRpcError from(SendError e, Meta meta = Meta()) {
    return Rpc{ChannelError::from(std::move(e), meta), meta};
  }
  static StoreRpcError from(RecvError e, Meta meta = Meta()) {
    return Rpc{ChannelError::from(std::move(e), meta), meta};
  }
  static StoreRpcError from(OneshotRecvError e, Meta meta = Meta()) {
    return Rpc{ChannelError::from(std::move(e), meta), meta};
  }
  static StoreRpcError from(BlobApiError e, Meta meta = Meta()) { return Inner{std::move(e), std::move(meta)}; }
  // An I/O error becomes `Inner` holding `BlobApiError::Io`; the place recorded
  // is this conversion's own.
  static StoreRpcError from(IoError e);
  // The "unexpected end of stream" of a reply stream that ended too early.
  static StoreRpcError unexpected_end_of_stream(Meta meta = Meta());

  // The blob API error a failed call stands for: `Inner` gives the one it carries;
  // `Rpc` becomes an I/O error whose kind and words describe the channel failure.
  BlobApiError into_api_error() const;
};

class ActorError;
namespace actor_error {
using Table = Prefixed<ActorError, "Table", "table error: ", AnyError>;
using Database = Prefixed<ActorError, "Database", "database error: ", AnyError>;
using Transaction = Prefixed<ActorError, "Transaction", "transaction error: ", AnyError>;
using Commit = Prefixed<ActorError, "Commit", "commit error: ", AnyError>;
using Storage = Prefixed<ActorError, "Storage", "storage error: ", AnyError>;
struct Inconsistent {
  static constexpr std::string_view name = "Inconsistent";
  std::string msg;
  Meta meta{};
  std::string text() const { return "inconsistent database state: " + msg; }
  void fields(Pretty& p) const { p.field("msg", platform::error::debug_str(msg)); }
};
using Other = Transparent<ActorError, "Other", AnyError>;
}  // namespace actor_error

// The error of the file store's metadata actor. The first five variants hold the
// embedded key-value store's own errors (its table, database, transaction,
// commit and storage errors).
class ActorError final
    : public TracedVariantError<ActorError, actor_error::Table, actor_error::Database, actor_error::Transaction,
                                actor_error::Commit, actor_error::Storage, actor_error::Inconsistent,
                                actor_error::Other> {
 public:
  static constexpr std::string_view type_name = "ActorError";
  using Table = actor_error::Table;
  using Database = actor_error::Database;
  using Transaction = actor_error::Transaction;
  using Commit = actor_error::Commit;
  using Storage = actor_error::Storage;
  using Inconsistent = actor_error::Inconsistent;
  using Other = actor_error::Other;
  using TracedVariantError::TracedVariantError;

  // A storage error of the key-value store, recording the caller's place.
  static ActorError storage(AnyError e, Meta meta = Meta()) { return Storage{std::move(e), std::move(meta)}; }
};

}  // namespace quay_blobs::error

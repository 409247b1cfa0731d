// Errors of fetching a blob or a hash sequence from a peer: `GetError` and the
// errors of the steps of the get state machine that it wraps.
#pragma once

#include <cstdint>

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/channel_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"
#include "quay-blobs/error/variant_kinds.hpp"

namespace quay_blobs::error {

// Diagnostic forms of the numbers these errors carry.
std::string tree_node_debug(std::uint64_t node);  // "TreeNode(5)"
// The decode variants use these two forms in both their message and their structural fields, so a
// number reads the same in each.
std::string chunk_num_debug(std::uint64_t num);   // "ChunkNum(5)"

// Declared ahead because the variants name their owning error class as a template argument, while
// the class in turn lists the variants in its base. The aliases inside the class let callers write
// InitialNextError::Open. The other errors here follow the same order.
class InitialNextError;
namespace initial_next_error {
using Open = Prefixed<InitialNextError, "Open", "open: ", IoError>;
}  // namespace initial_next_error

// Opening the transfer stream failed.
class InitialNextError final : public TracedVariantError<InitialNextError, initial_next_error::Open> {
 public:
  // Pairs with a variant's name in level_message(), as in "AtClosingNextError::Read", so renaming
  // it changes rendered text.
  static constexpr std::string_view type_name = "InitialNextError";
  using Open = initial_next_error::Open;
  using TracedVariantError::TracedVariantError;
};

// Serialize and Write quote their source behind a prefix, so Write over "x" reads "write: x".
// RequestTooBig has a fixed text and no source, so the chain ends there.
class ConnectedNextError;
namespace connected_next_error {
using Serialize = Prefixed<ConnectedNextError, "Serialize", "compact encoding: ", AnyError>;
using RequestTooBig = Fixed<ConnectedNextError, "RequestTooBig", "request too big">;
using Write = Prefixed<ConnectedNextError, "Write", "write: ", IoError>;
}  // namespace connected_next_error

// Sending the request failed.
class ConnectedNextError final
    : public TracedVariantError<ConnectedNextError, connected_next_error::Serialize,
                                connected_next_error::RequestTooBig, connected_next_error::Write> {
 public:
  static constexpr std::string_view type_name = "ConnectedNextError";
  using Serialize = connected_next_error::Serialize;
  using RequestTooBig = connected_next_error::RequestTooBig;
  using Write = connected_next_error::Write;
  using TracedVariantError::TracedVariantError;
};

// The Read variant's text starts with "io: ", the same prefix that DecodeError::Write uses, so the
// variant has to be told from its name and not from the message.
class AtBlobHeaderNextError;
namespace at_blob_header_next_error {
using NotFound = Fixed<AtBlobHeaderNextError, "NotFound", "not found">;
using Read = Prefixed<AtBlobHeaderNextError, "Read", "io: ", IoError>;
}  // namespace at_blob_header_next_error

// Reading a blob's header failed.
class AtBlobHeaderNextError final
    : public TracedVariantError<AtBlobHeaderNextError, at_blob_header_next_error::NotFound,
                                at_blob_header_next_error::Read> {
 public:
  static constexpr std::string_view type_name = "AtBlobHeaderNextError";
  using NotFound = at_blob_header_next_error::NotFound;
  using Read = at_blob_header_next_error::Read;
  using TracedVariantError::TracedVariantError;
};

// Four of the variants are written out as structs because they carry a number. They have no
// source, so their rendering ends with their own text.
class DecodeError;
namespace decode_error {
using ChunkNotFound = Fixed<DecodeError, "ChunkNotFound", "not found">;
// Built as an aggregate: ParentNotFound{7} sets the node and leaves the meta to its default. The
// number must therefore stay the first member.
struct ParentNotFound {
  static constexpr std::string_view name = "ParentNotFound";
  std::uint64_t node = 0;
  Meta meta{};
  // For node 7 this gives "parent not found TreeNode(7)".
  std::string text() const { return "parent not found " + tree_node_debug(node); }
  // Writes the node only; the meta is printed after it without being named here.
  void fields(Pretty& p) const { p.field("node", tree_node_debug(node)); }
};
// The text says "chunk" where the variant says leaf: number 3 gives "chunk not found ChunkNum(3)".
// ChunkNotFound above is a separate case that carries no number and reads "not found".
struct LeafNotFound {
  static constexpr std::string_view name = "LeafNotFound";
  std::uint64_t num = 0;
  Meta meta{};
  std::string text() const { return "chunk not found " + chunk_num_debug(num); }
  void fields(Pretty& p) const { p.field("num", chunk_num_debug(num)); }
};
// Differs from ParentNotFound in that the node's hash did not match, and in its text, which has a
// colon before the node: "parent hash mismatch: TreeNode(9)".
struct ParentHashMismatch {
  static constexpr std::string_view name = "ParentHashMismatch";
  std::uint64_t node = 0;
  Meta meta{};
  std::string text() const { return "parent hash mismatch: " + tree_node_debug(node); }
  void fields(Pretty& p) const { p.field("node", tree_node_debug(node)); }
};
// Counts in chunk numbers, not tree nodes, like LeafNotFound: number 2 gives "leaf hash mismatch:
// ChunkNum(2)".
struct LeafHashMismatch {
  static constexpr std::string_view name = "LeafHashMismatch";
  std::uint64_t num = 0;
  Meta meta{};
  std::string text() const { return "leaf hash mismatch: " + chunk_num_debug(num); }
  void fields(Pretty& p) const { p.field("num", chunk_num_debug(num)); }
};
using Read = Prefixed<DecodeError, "Read", "read: ", IoError>;
using Write = Prefixed<DecodeError, "Write", "io: ", IoError>;
}  // namespace decode_error

// Checking the received ranges against the hash tree failed.
class DecodeError final
    : public TracedVariantError<DecodeError, decode_error::ChunkNotFound, decode_error::ParentNotFound,
                                decode_error::LeafNotFound, decode_error::ParentHashMismatch,
                                decode_error::LeafHashMismatch, decode_error::Read, decode_error::Write> {
 public:
  static constexpr std::string_view type_name = "DecodeError";
  using ChunkNotFound = decode_error::ChunkNotFound;
  using ParentNotFound = decode_error::ParentNotFound;
  using LeafNotFound = decode_error::LeafNotFound;
  using ParentHashMismatch = decode_error::ParentHashMismatch;
  using LeafHashMismatch = decode_error::LeafHashMismatch;
  using Read = decode_error::Read;
  using Write = decode_error::Write;
  using TracedVariantError::TracedVariantError;
};

// Its one variant is transparent, so an IoError "x" reads as plain "x" and the closing step shows
// only in level_message() and the structural form.
class AtClosingNextError;
namespace at_closing_next_error {
using Read = Transparent<AtClosingNextError, "Read", IoError>;
}  // namespace at_closing_next_error

// Finishing the transfer failed.
class AtClosingNextError final : public TracedVariantError<AtClosingNextError, at_closing_next_error::Read> {
 public:
  static constexpr std::string_view type_name = "AtClosingNextError";
  using Read = at_closing_next_error::Read;
  using TracedVariantError::TracedVariantError;
};

// The six variants that wrap a typed error are transparent and pass on its message. LocalFailure
// and BadRequest have their own text and hold an AnyError, so they accept causes of different
// types.
class GetError;
namespace get_error {
using InitialNext = Transparent<GetError, "InitialNext", InitialNextError>;
using ConnectedNext = Transparent<GetError, "ConnectedNext", ConnectedNextError>;
using AtBlobHeaderNext = Transparent<GetError, "AtBlobHeaderNext", AtBlobHeaderNextError>;
using Decode = Transparent<GetError, "Decode", DecodeError>;
using ChannelSend = Transparent<GetError, "ChannelSend", SendError>;
using AtClosingNext = Transparent<GetError, "AtClosingNext", AtClosingNextError>;
using LocalFailure = Sourced<GetError, "LocalFailure", "local failure", AnyError>;
using BadRequest = Sourced<GetError, "BadRequest", "bad request", AnyError>;
}  // namespace get_error

// The error of fetching from a peer.
class GetError final
    : public TracedVariantError<GetError, get_error::InitialNext, get_error::ConnectedNext,
                                get_error::AtBlobHeaderNext, get_error::Decode, get_error::ChannelSend,
                                get_error::AtClosingNext, get_error::LocalFailure, get_error::BadRequest> {
 public:
  static constexpr std::string_view type_name = "GetError";
  using InitialNext = get_error::InitialNext;
  using ConnectedNext = get_error::ConnectedNext;
  using AtBlobHeaderNext = get_error::AtBlobHeaderNext;
  using Decode = get_error::Decode;
  using ChannelSend = get_error::ChannelSend;
  using AtClosingNext = get_error::AtClosingNext;
  using LocalFailure = get_error::LocalFailure;
  using BadRequest = get_error::BadRequest;
  using TracedVariantError::TracedVariantError;

  // A failed step becomes the variant of that step, recording this place.
  static GetError from(InitialNextError e) { return InitialNext{std::move(e)}; }
  // The overload is chosen by the error's type. A bare variant such as
  // ConnectedNextError::RequestTooBig{} also works, since it converts to its error class first.
  static GetError from(ConnectedNextError e) { return ConnectedNext{std::move(e)}; }
  static GetError from(AtBlobHeaderNextError e) { return AtBlobHeaderNext{std::move(e)}; }
  // The decode error's number stays in the wrapped error; GetError adds no copy of it.
  static GetError from(DecodeError e) { return Decode{std::move(e)}; }
  // This one comes from the channel layer and not from a step of the state machine, hence the
  // variant name ChannelSend.
  static GetError from(SendError e) { return ChannelSend{std::move(e)}; }
  // LocalFailure and BadRequest have no overload here: an AnyError does not say which of the two
  // is meant, so callers name the variant.
  static GetError from(AtClosingNextError e) { return AtClosingNext{std::move(e)}; }
};

}  // namespace quay_blobs::error

// Errors of fetching a blob or a hash sequence from a peer: `GetError` and the
// errors of the steps of the get state machine that it wraps.
#pragma once

#include <cstdint>

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/channel_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"

namespace quay_blobs::error {

// Diagnostic forms of the numbers these errors carry.
std::string tree_node_debug(std::uint64_t node);  // "TreeNode(5)"
std::string chunk_num_debug(std::uint64_t num);   // "ChunkNum(5)"

namespace initial_next_error {
struct Open {
  static constexpr std::string_view name = "Open";
  IoError source;
  Meta meta{};
  std::string text() const { return "open: " + render_plain(source); }
};
}  // namespace initial_next_error

// Opening the transfer stream failed.
class InitialNextError final : public TracedVariantError<InitialNextError, initial_next_error::Open> {
 public:
  static constexpr std::string_view type_name = "InitialNextError";
  using Open = initial_next_error::Open;
  using TracedVariantError::TracedVariantError;
};

namespace connected_next_error {
struct Serialize {
  static constexpr std::string_view name = "Serialize";
  AnyError source;
  Meta meta{};
  std::string text() const { return "compact encoding: " + render_plain(source.get()); }
};
struct RequestTooBig {
  static constexpr std::string_view name = "RequestTooBig";
  Meta meta{};
  std::string text() const { return "request too big"; }
};
struct Write {
  static constexpr std::string_view name = "Write";
  IoError source;
  Meta meta{};
  std::string text() const { return "write: " + render_plain(source); }
};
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

namespace at_blob_header_next_error {
struct NotFound {
  static constexpr std::string_view name = "NotFound";
  Meta meta{};
  std::string text() const { return "not found"; }
};
struct Read {
  static constexpr std::string_view name = "Read";
  IoError source;
  Meta meta{};
  std::string text() const { return "io: " + render_plain(source); }
};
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

namespace decode_error {
struct ChunkNotFound {
  static constexpr std::string_view name = "ChunkNotFound";
  Meta meta{};
  std::string text() const { return "not found"; }
};
struct ParentNotFound {
  static constexpr std::string_view name = "ParentNotFound";
  std::uint64_t node = 0;
  Meta meta{};
  std::string text() const { return "parent not found " + tree_node_debug(node); }
  void fields(Pretty& p) const { p.field("node", tree_node_debug(node)); }
};
struct LeafNotFound {
  static constexpr std::string_view name = "LeafNotFound";
  std::uint64_t num = 0;
  Meta meta{};
  std::string text() const { return "chunk not found " + chunk_num_debug(num); }
  void fields(Pretty& p) const { p.field("num", chunk_num_debug(num)); }
};
struct ParentHashMismatch {
  static constexpr std::string_view name = "ParentHashMismatch";
  std::uint64_t node = 0;
  Meta meta{};
  std::string text() const { return "parent hash mismatch: " + tree_node_debug(node); }
  void fields(Pretty& p) const { p.field("node", tree_node_debug(node)); }
};
struct LeafHashMismatch {
  static constexpr std::string_view name = "LeafHashMismatch";
  std::uint64_t num = 0;
  Meta meta{};
  std::string text() const { return "leaf hash mismatch: " + chunk_num_debug(num); }
  void fields(Pretty& p) const { p.field("num", chunk_num_debug(num)); }
};
struct Read {
  static constexpr std::string_view name = "Read";
  IoError source;
  Meta meta{};
  std::string text() const { return "read: " + render_plain(source); }
};
struct Write {
  static constexpr std::string_view name = "Write";
  IoError source;
  Meta meta{};
  std::string text() const { return "io: " + render_plain(source); }
};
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

namespace at_closing_next_error {
struct Read {
  static constexpr std::string_view name = "Read";
  static constexpr bool transparent = true;
  IoError source;
  Meta meta{};
};
}  // namespace at_closing_next_error

// Finishing the transfer failed.
class AtClosingNextError final : public TracedVariantError<AtClosingNextError, at_closing_next_error::Read> {
 public:
  static constexpr std::string_view type_name = "AtClosingNextError";
  using Read = at_closing_next_error::Read;
  using TracedVariantError::TracedVariantError;
};

namespace get_error {
struct InitialNext {
  static constexpr std::string_view name = "InitialNext";
  static constexpr bool transparent = true;
  InitialNextError source;
  Meta meta{};
};
struct ConnectedNext {
  static constexpr std::string_view name = "ConnectedNext";
  static constexpr bool transparent = true;
  ConnectedNextError source;
  Meta meta{};
};
struct AtBlobHeaderNext {
  static constexpr std::string_view name = "AtBlobHeaderNext";
  static constexpr bool transparent = true;
  AtBlobHeaderNextError source;
  Meta meta{};
};
struct Decode {
  static constexpr std::string_view name = "Decode";
  static constexpr bool transparent = true;
  DecodeError source;
  Meta meta{};
};
struct ChannelSend {
  static constexpr std::string_view name = "ChannelSend";
  static constexpr bool transparent = true;
  SendError source;
  Meta meta{};
};
struct AtClosingNext {
  static constexpr std::string_view name = "AtClosingNext";
  static constexpr bool transparent = true;
  AtClosingNextError source;
  Meta meta{};
};
struct LocalFailure {
  static constexpr std::string_view name = "LocalFailure";
  AnyError source;
  Meta meta{};
  std::string text() const { return "local failure"; }
};
struct BadRequest {
  static constexpr std::string_view name = "BadRequest";
  AnyError source;
  Meta meta{};
  std::string text() const { return "bad request"; }
};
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
  static GetError from(ConnectedNextError e) { return ConnectedNext{std::move(e)}; }
  static GetError from(AtBlobHeaderNextError e) { return AtBlobHeaderNext{std::move(e)}; }
  static GetError from(DecodeError e) { return Decode{std::move(e)}; }
  static GetError from(SendError e) { return ChannelSend{std::move(e)}; }
  static GetError from(AtClosingNextError e) { return AtClosingNext{std::move(e)}; }
};

}  // namespace quay_blobs::error

// MetaCommand: the commands of the metadata actor, in three classes.
//
//   read-only   Get, ListTags, ClearProtected, QueryBlobStatus
//               (a read batch, or inside an open write batch)
//   read-write  Update, Set, DeleteBlobs, SetTag, DeleteTags, RenameTag, CreateTag
//               (a write batch, committed once at its end)
//   top-level   SyncDb, ShutdownDb, Snapshot (handled alone, never in a batch)
//
// Every command carries its requester's log span and its own reply sender
// (`Update` an optional one). A reply whose requester has gone is dropped; a
// command the actor cannot answer drops its sender, so the requester sees its
// reply channel close.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "quay-blobs/protocol/items.hpp"
#include "quay-blobs/protocol/request.hpp"
#include "quay-blobs/store/fs/meta/tables.hpp"

namespace quay_blobs::store::fs::meta {

template <class T>
using Reply = platform::runtime::oneshot::Sender<T>;

using protocol::BlobApiError;
using protocol::BlobStatus;
using protocol::TagInfo;
using protocol::UnitResult;
using ActorResult = std::expected<void, ActorError>;

namespace cmd {
// Read-only.
struct Get {
  Hash hash;
  Reply<std::expected<std::optional<EntryState>, ActorError>> tx;
  platform::log::Span span;
};
struct ListTags {
  protocol::ListTagsRequest request;
  Reply<std::vector<std::expected<TagInfo, BlobApiError>>> tx;
  platform::log::Span span;
};
struct ClearProtected {
  protocol::ClearProtectedRequest request;
  Reply<UnitResult> tx;
  platform::log::Span span;
};
struct QueryBlobStatus {
  protocol::BlobStatusRequest request;
  Reply<BlobStatus> tx;
  platform::log::Span span;
};
// Read-write.
struct Update {
  Hash hash;
  EntryState state;  // loaded form
  std::optional<Reply<ActorResult>> tx;
  platform::log::Span span;
  // The partial entry this completes never had its outboard, sizes or
  // bitfield on file (its tree was held in memory): none of them is queued
  // for deletion.
  bool tree_never_on_file = false;
  // This completes a partial entry whose files were made without a row
  // naming them yet (its partial state was folded into this one): the
  // files the complete row does not name are queued as for a stored
  // partial row.
  bool completes_unrecorded_partial = false;
};
struct Set {
  Hash hash;
  EntryState state;  // loaded form
  Reply<ActorResult> tx;
  platform::log::Span span;
};
struct DeleteBlobs {
  protocol::BlobDeleteRequest request;
  Reply<UnitResult> tx;
  platform::log::Span span;
};
struct SetTag {
  protocol::SetTagRequest request;
  Reply<UnitResult> tx;
  platform::log::Span span;
};
// Answers the number of tags removed.
struct DeleteTags {
  protocol::DeleteTagsRequest request;
  Reply<std::expected<std::uint64_t, BlobApiError>> tx;
  platform::log::Span span;
};
struct RenameTag {
  protocol::RenameTagRequest request;
  Reply<UnitResult> tx;
  platform::log::Span span;
};
struct CreateTag {
  protocol::CreateTagRequest request;
  Reply<std::expected<Tag, BlobApiError>> tx;
  platform::log::Span span;
};
// Top-level.
struct SyncDb {
  protocol::SyncDbRequest request;
  Reply<UnitResult> tx;
  platform::log::Span span;
};
struct ShutdownDb {
  protocol::ShutdownRequest request;
  Reply<std::monostate> tx;
  platform::log::Span span;
};
struct TakeSnapshot {
  Reply<Snapshot> tx;
  platform::log::Span span;
};
}  // namespace cmd

using ReadCommand = std::variant<cmd::Get, cmd::ListTags, cmd::ClearProtected, cmd::QueryBlobStatus>;
using WriteCommand = std::variant<cmd::Update, cmd::Set, cmd::DeleteBlobs, cmd::SetTag, cmd::DeleteTags,
                                  cmd::RenameTag, cmd::CreateTag>;
using TopLevelCommand = std::variant<cmd::SyncDb, cmd::ShutdownDb, cmd::TakeSnapshot>;

enum class CommandClass { ReadOnly, ReadWrite, TopLevel };

struct MetaCommand {
  std::variant<ReadCommand, WriteCommand, TopLevelCommand> command;

  template <class C>
    requires std::is_constructible_v<ReadCommand, C> || std::is_constructible_v<WriteCommand, C> ||
             std::is_constructible_v<TopLevelCommand, C>
  MetaCommand(C c) {  // NOLINT: implicit by design
    if constexpr (std::is_constructible_v<ReadCommand, C>) {
      command = ReadCommand(std::move(c));
    } else if constexpr (std::is_constructible_v<WriteCommand, C>) {
      command = WriteCommand(std::move(c));
    } else {
      command = TopLevelCommand(std::move(c));
    }
  }
  CommandClass command_class() const { return static_cast<CommandClass>(command.index()); }
  const platform::log::Span& span() const;
};

// The debug form the TRACE events print.
std::string read_command_debug(const ReadCommand& c);
std::string write_command_debug(const WriteCommand& c);
std::string top_level_command_debug(const TopLevelCommand& c);

}  // namespace quay_blobs::store::fs::meta

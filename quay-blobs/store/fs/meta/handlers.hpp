// The metadata actor's command handlers: what each read and write command
// does to the four tables, the delete set and the protected set.
//
// A handler answers its command itself before it returns. It returns an
// ActorError only for a failure of the database (a row that cannot be read or
// written); the actor then stops, and the command's reply sender is dropped.
// Failures of the command's own (a missing tag, a merge conflict, a name too
// long for the tag table) are answered to the requester and the batch goes on.
//
// Synchronous, on the metadata actor's thread, inside the batch's transaction.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "quay-blobs/store/fs/meta/commands.hpp"

namespace quay_blobs::store::fs::meta {

using delete_set::ProtectedSet;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view log_target = "quay_blobs::store::fs::meta";

// `op` is the batch label ("r3", "w4").
ActorResult meta_handle_read_command(std::string_view op, ReadCommand command, ProtectedSet& protected_set,
                                     const ReadTables& tables);
ActorResult meta_handle_write_command(std::string_view op, WriteCommand command, ProtectedSet& protected_set,
                                      const WriteTables& tables, const WallClock& now);

// "auto-2024-05-01T10:20:30.123Z": the first candidate of an automatic tag name.
std::string auto_tag_name(std::chrono::system_clock::time_point t);

}  // namespace quay_blobs::store::fs::meta

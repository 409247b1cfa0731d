/*
 * Carries out single metadata commands against the tables of a transaction that the caller has
 * opened and will commit or roll back. The two dispatchers at the end pick a handler, give it a
 * span labelled with the batch, and pass on its result. A returned error means that the storage
 * failed or contradicts itself: the command's reply is dropped unanswered and the caller has to
 * give up the batch. A request that is merely refused gets its error through the reply, and the
 * handler returns success. Writes also keep two shared sets in step with the rows: the protected
 * hashes, which an unforced delete skips, and the delete set of files to remove.
 */
#include "quay-blobs/store/fs/meta/handlers.hpp"

#include <ctime>

#include "platform/error/overloaded.hpp"

namespace quay_blobs::store::fs::meta {

namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;
using platform::log::Span;
namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
using delete_set::BlobFilePart;
using entry_state::Bytes;
using entry_state::Complete;
using entry_state::Partial;

// Nests the batch label under the requester's span if there is one; otherwise the label becomes a
// root span, so the log line still shows its batch, such as `op=w2`.
Span tx_span(const Span& parent, std::string_view op) {
  if (parent.is_none()) return Span(log_target, "tx", {{"op", op}});
  return parent.child(log_target, "tx", {{"op", op}});
}

template <class T>
void reply(Reply<T>& tx, T value) {
  // An empty sender is skipped and a failed send ignored, because a requester that has gone away
  // must not disturb the batch. Sending moves the sender out, so a command can be answered once.
  if (tx.valid()) (void)std::move(tx).send(std::move(value));
}

BlobApiError io_error(IoErrorKind kind, std::string text) { return BlobApiError::io(kind, std::move(text)); }

std::optional<BlobApiError> tag_too_long(const Tag& tag) {
  // Counts bytes, not characters, and accepts a name of exactly `max_tag_len`. An empty result
  // means that the name fits.
  if (tag.bytes().size() <= max_tag_len) return std::nullopt;
  return io_error(IoErrorKind::InvalidInput, "tag name is " + std::to_string(tag.bytes().size()) +
                                                 " bytes long; the store keeps tags of at most " +
                                                 std::to_string(max_tag_len) + " bytes");
}

// ---- reads ----

ActorResult handle_get(const Span& span, cmd::Get c, const ReadTables& t) {
  LOG_TRACE_IN(span, log_target, "Get { hash: " + c.hash.to_hex() + ", .. }");
  auto row = t.blobs.get(c.hash);
  // Returning here destroys the command and with it the unused sender, so the requester sees its
  // channel close instead of an error value.
  if (!row) return std::unexpected(actor_error_from(row.error()));
  if (!row->has_value()) {
    reply(c.tx, std::expected<std::optional<EntryState>, ActorError>(std::nullopt));
    return {};
  }
  // The stored row only records that a part is inline; its bytes live in a table of their own and
  // are filled in here, giving the loaded form. A partial entry has no such part and goes out as
  // it is.
  EntryState state = std::move(**row);
  if (auto* complete = std::get_if<Complete>(&state)) {
    if (auto* i = std::get_if<dl::Inline>(&complete->data_location)) {
      auto bytes = t.inline_data.get(c.hash);
      if (!bytes) return std::unexpected(actor_error_from(bytes.error()));
      // Row and inline bytes are written in the same transaction, so one without the other means a
      // damaged store and not a missing blob.
      if (!bytes->has_value()) {
        return std::unexpected(ActorError(ActorError::Inconsistent{c.hash.to_hex() + " should have inline data but does not"}));
      }
      i->bytes = Bytes(std::move(**bytes));
    }
    if (auto* i = std::get_if<ol::Inline>(&complete->outboard_location)) {
      auto bytes = t.inline_outboard.get(c.hash);
      if (!bytes) return std::unexpected(actor_error_from(bytes.error()));
      if (!bytes->has_value()) {
        return std::unexpected(
            ActorError(ActorError::Inconsistent{c.hash.to_hex() + " should have inline outboard but does not"}));
      }
      i->bytes = Bytes(std::move(**bytes));
    }
  }
  reply(c.tx, std::expected<std::optional<EntryState>, ActorError>(std::move(state)));
  return {};
}

ActorResult handle_list_tags(const Span& span, cmd::ListTags c, const ReadTables& t) {
  LOG_TRACE_IN(span, log_target, read_command_debug(ReadCommand(cmd::ListTags{c.request, {}, {}})));
  auto range = t.tags.range(c.request.from, c.request.to);
  if (!range) return std::unexpected(actor_error_from(range.error()));
  std::vector<std::expected<TagInfo, BlobApiError>> out;
  for (;;) {
    auto row = range->next();
    if (!row) {
      // A row that does not decode becomes an error item in the list, and the walk goes on to the
      // next tag. Deleting a range of tags is stricter and fails as a whole.
      out.emplace_back(std::unexpect, io_error(IoErrorKind::Other, row.error().message()));
      continue;
    }
    if (!row->has_value()) break;
    auto& [name, value] = **row;
    const bool wanted = (value.format == BlobFormat::Raw && c.request.raw) ||
                        (value.format == BlobFormat::HashSeq && c.request.hash_seq);
    if (wanted) out.emplace_back(TagInfo{std::move(name), value.hash, value.format});
  }
  reply(c.tx, std::move(out));
  return {};
}

ActorResult handle_blob_status(const Span& span, cmd::QueryBlobStatus c, const ReadTables& t) {
  LOG_TRACE_IN(span, log_target, read_command_debug(ReadCommand(cmd::QueryBlobStatus{c.request, {}, {}})));
  const Hash& hash = c.request.hash;
  auto row = t.blobs.get(hash);
  if (!row) return std::unexpected(actor_error_from(row.error()));
  BlobStatus status = protocol::blob_status::NotFound{};
  if (row->has_value()) {
    if (const auto* p = std::get_if<Partial>(&**row)) {
      // The size of a partial entry is optional and is passed on as stored.
      status = protocol::blob_status::Partial{p->size};
    } else {
      const auto& complete = std::get<Complete>(**row);
      if (const auto* o = std::get_if<dl::Owned>(&complete.data_location)) {
        status = protocol::blob_status::Complete{o->size};
      } else if (const auto* e = std::get_if<dl::External>(&complete.data_location)) {
        status = protocol::blob_status::Complete{e->size};
      } else {
        // Only inline data is left here. Its row holds no size, so the length of the stored bytes
        // is the size.
        auto bytes = t.inline_data.get(hash);
        if (!bytes) return std::unexpected(actor_error_from(bytes.error()));
        if (!bytes->has_value()) return std::unexpected(ActorError(ActorError::Inconsistent{hash.to_hex() + " not found"}));
        status = protocol::blob_status::Complete{(*bytes)->size()};
      }
    }
  }
  reply(c.tx, std::move(status));
  return {};
}

// ---- writes ----

// The files a stored state names: kept out of the delete set when the row
// is written, so the row and its files are decided together.
void protect_named_files(const WriteTables& t, const Hash& hash, const EntryState& stored) {
  if (std::holds_alternative<Partial>(stored)) {
    // A partial row does not say which of its files exist, so all four parts count as named.
    t.delete_set->protect(hash, {BlobFilePart::Data, BlobFilePart::Outboard, BlobFilePart::Sizes, BlobFilePart::Bitfield});
    return;
  }
  const auto& c = std::get<Complete>(stored);
  // Inline and external locations name no file of this store, so there is nothing to keep for
  // them.
  if (std::holds_alternative<dl::Owned>(c.data_location)) t.delete_set->protect(hash, {BlobFilePart::Data});
  if (std::holds_alternative<ol::Owned>(c.outboard_location)) t.delete_set->protect(hash, {BlobFilePart::Outboard});
}

ActorResult write_inline(const WriteTables& t, const Hash& hash, const entry_state::SplitState& split) {
  // The split fills these only for parts stored inline. The row that refers to them is already
  // inserted by the callers; if an insert fails here, the returned error keeps that row from being
  // committed without its bytes.
  if (split.inline_data) {
    auto sp = split.inline_data->span();
    if (auto r = t.inline_data.insert(hash, Buffer(sp.begin(), sp.end())); !r) {
      return std::unexpected(actor_error_from(r.error()));
    }
  }
  if (split.inline_outboard) {
    auto sp = split.inline_outboard->span();
    if (auto r = t.inline_outboard.insert(hash, Buffer(sp.begin(), sp.end())); !r) {
      return std::unexpected(actor_error_from(r.error()));
    }
  }
  return {};
}

ActorError unencodable(const std::string& why) {
  // Wraps plain text as an actor error meant for one requester. The refusal of a deleted hash uses
  // it as well, not only failed encodings.
  return ActorError(ActorError::Other{quay_blobs::error::AnyError(quay_blobs::error::TextError(why))});
}

// A row of a hash deleted while an import or a receive of it was under way
// would name files that are gone or about to go: it is not written.
bool refuse_deleted(const Span& span, const Hash& hash, const WriteTables& t, std::optional<Reply<ActorResult>>& tx) {
  // A result of true means that the requester has been answered, and the caller must stop without
  // writing and report success. On false the sender is untouched and still has to be used.
  if (!t.delete_set->deleted_while_pinned(hash)) return false;
  LOG_DEBUG_IN(span, log_target, "update of " + hash.to_hex() + " refused: " + std::string(delete_set::deleted_while_received));
  if (tx) reply(*tx, ActorResult(std::unexpected(unencodable(std::string(delete_set::deleted_while_received)))));
  return true;
}

ActorResult handle_update(const Span& span, cmd::Update c, ProtectedSet& protected_set, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target,
               "Update { hash: " + c.hash.debug() + ", state: " + entry_state::entry_state_debug(c.state) +
                   ", tx: " + (c.tx ? "Some(..)" : "None") + " }");
  // Comes before any check, so even an update that is refused below shields its hash from an
  // unforced delete until the set is cleared.
  protected_set.insert(c.hash);
  if (refuse_deleted(span, c.hash, t, c.tx)) return {};
  LOG_TRACE_IN(span, log_target, "updating hash " + c.hash.to_hex() + " to " + entry_state::entry_state_debug(c.state));
  auto old = t.blobs.get(c.hash);
  if (!old) return std::unexpected(actor_error_from(old.error()));
  // Separates the inline bytes from the part that goes into the row. Only the row part takes part
  // in the merge; the bytes are written at the end.
  entry_state::SplitState split = entry_state::entry_state_split(c.state);
  EntryState to_store = split.stored;
  if (old->has_value()) {
    // Combines what is stored with what is new. A stored partial of size 7 merged with one of
    // unknown size stays at 7, while one of size 8 is a conflict.
    auto merged = entry_state::entry_state_union(**old, split.stored);
    if (!merged) {
      // One conflicting update fails alone; the batch and the actor go on.
      LOG_WARN_IN(span, log_target, "update of " + c.hash.to_hex() + " refused: " + merged.error().message());
      if (c.tx) reply(*c.tx, ActorResult(std::unexpected(merged.error())));
      return {};
    }
    to_store = std::move(*merged);
  }
  // A trial encoding whose bytes are thrown away. It runs before the delete set or a table is
  // touched, so a state that cannot be stored fails for its requester alone instead of breaking
  // the batch at the insert.
  if (auto e = entry_state::entry_state_to_bytes(to_store); !e) {
    if (c.tx) reply(*c.tx, ActorResult(std::unexpected(unencodable(e.error()))));
    return {};
  }
  // Without a stored row, the command itself tells whether partial files were made that no row
  // ever named.
  const bool was_partial = old->has_value() ? std::holds_alternative<Partial>(**old) : c.completes_unrecorded_partial;
  if (was_partial && std::holds_alternative<Complete>(to_store)) {
    // Sizes and bitfield serve only a partial entry, so completing it leaves them without use.
    // They are not queued if the tree was never on file.
    if (!c.tree_never_on_file) t.delete_set->add(c.hash, {BlobFilePart::Sizes, BlobFilePart::Bitfield});
    // The partial entry's data and outboard files, where the row keeps them
    // inline now, are no one's (the owned ones are protected below).
    const auto& complete = std::get<Complete>(to_store);
    if (!std::holds_alternative<dl::Owned>(complete.data_location)) t.delete_set->add_unnamed(c.hash, {BlobFilePart::Data});
    if (!c.tree_never_on_file && !std::holds_alternative<ol::Owned>(complete.outboard_location)) {
      t.delete_set->add_unnamed(c.hash, {BlobFilePart::Outboard});
    }
  }
  // Has to follow the additions above: whatever the final row names is taken out of the delete set
  // again, so a committed row cannot lose its own files.
  protect_named_files(t, c.hash, to_store);
  if (auto r = t.blobs.insert(c.hash, to_store); !r) return std::unexpected(actor_error_from(r.error()));
  if (auto r = write_inline(t, c.hash, split); !r) return r;
  if (c.tx) reply(*c.tx, ActorResult());
  return {};
}

ActorResult handle_set(const Span& span, cmd::Set c, ProtectedSet& protected_set, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target, "Set { hash: " + c.hash.debug() + ", state: " + entry_state::entry_state_debug(c.state) + ", .. }");
  protected_set.insert(c.hash);
  // `refuse_deleted` works on an optional sender, as updates may have none. The sender is wrapped
  // for that call and taken back when the write goes ahead.
  std::optional<Reply<ActorResult>> tx(std::move(c.tx));
  if (refuse_deleted(span, c.hash, t, tx)) return {};
  c.tx = std::move(*tx);
  entry_state::SplitState split = entry_state::entry_state_split(c.state);
  if (auto e = entry_state::entry_state_to_bytes(split.stored); !e) {
    reply(c.tx, ActorResult(std::unexpected(unencodable(e.error()))));
    return {};
  }
  protect_named_files(t, c.hash, split.stored);
  // Replaces whatever was stored, with no merge and no conflict check. Files named only by the old
  // row are not queued for deletion here.
  if (auto r = t.blobs.insert(c.hash, split.stored); !r) return std::unexpected(actor_error_from(r.error()));
  if (auto r = write_inline(t, c.hash, split); !r) return r;
  reply(c.tx, ActorResult());
  return {};
}

ActorResult handle_delete_blobs(const Span& span, cmd::DeleteBlobs c, ProtectedSet& protected_set, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target, write_command_debug(WriteCommand(cmd::DeleteBlobs{c.request, {}, {}})));
  for (const Hash& hash : c.request.hashes) {
    // A hash an import or a receive is writing is as protected as one just written.
    if (!c.request.force && (protected_set.contains(hash) || t.delete_set->pinned(hash))) {
      LOG_TRACE_IN(span, log_target, "delete " + hash.to_hex() + ": skip (protected)");
      continue;
    }
    auto removed = t.blobs.remove(hash);
    if (!removed) return std::unexpected(actor_error_from(removed.error()));
    // A hash without a row is no error: it is passed over and the command still succeeds.
    if (!removed->has_value()) continue;
    // Reported for each removed row, even one whose parts are all inline and which queues no file
    // below. A writer that still holds the hash must learn of the delete in that case too.
    t.delete_set->row_deleted(hash);
    if (const auto* complete = std::get_if<Complete>(&**removed)) {
      LOG_TRACE_IN(span, log_target, "delete " + hash.to_hex() + ": currently complete. will be deleted.");
      // Data and outboard are decided separately, since one can be inline while the other is a
      // file. External data matches neither branch, so its file is left alone.
      if (std::holds_alternative<dl::Inline>(complete->data_location)) {
        if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(actor_error_from(r.error()));
      } else if (std::holds_alternative<dl::Owned>(complete->data_location)) {
        t.delete_set->add(hash, BlobFilePart::Data);
      }
      if (std::holds_alternative<ol::Inline>(complete->outboard_location)) {
        if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(actor_error_from(r.error()));
      } else if (std::holds_alternative<ol::Owned>(complete->outboard_location)) {
        t.delete_set->add(hash, BlobFilePart::Outboard);
      }
    } else {
      LOG_TRACE_IN(span, log_target, "delete " + hash.to_hex() + ": currently partial. will be deleted.");
      // Queues the same four parts that a partial row protects when it is written.
      t.delete_set->add(hash, {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes, BlobFilePart::Bitfield});
    }
  }
  reply(c.tx, UnitResult());
  return {};
}

// A blob tagged now is kept by a collection that marked before the tag came.
ActorResult handle_set_tag(const Span& span, cmd::SetTag c, ProtectedSet& protected_set, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target, write_command_debug(WriteCommand(cmd::SetTag{c.request, {}, {}})));
  // Checked before the insert so that an overlong name is the requester's error and leaves table
  // and protected set as they were.
  if (auto too_long = tag_too_long(c.request.name)) {
    reply(c.tx, UnitResult(std::unexpected(std::move(*too_long))));
    return {};
  }
  if (auto r = t.tags.insert(c.request.name, c.request.value); !r) {
    // Here a failed insert is told to the requester and the batch goes on, unlike in the other tag
    // commands, which return it.
    reply(c.tx, UnitResult(std::unexpected(BlobApiError(io_error_from_storage_error(IoErrorKind::Other, r.error())))));
    return {};
  }
  // Only after the insert, so a tag that was not stored protects nothing.
  protected_set.insert(c.request.value.hash);
  reply(c.tx, UnitResult());
  return {};
}

ActorResult handle_delete_tags(const Span& span, cmd::DeleteTags c, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target, write_command_debug(WriteCommand(cmd::DeleteTags{c.request, {}, {}})));
  // Works in two passes: the names are collected first and removed afterwards, so the table does
  // not change under the range being walked.
  std::vector<Tag> names;
  auto range = t.tags.range(c.request.from, c.request.to);
  if (!range) return std::unexpected(actor_error_from(range.error()));
  for (;;) {
    auto row = range->next();
    if (!row) {
      // A value that does not decode fails the walk, and the actor stops:
      // the tags of the range stay as they are.
      return std::unexpected(actor_error_from(row.error()));
    }
    if (!row->has_value()) break;
    names.push_back(std::move((*row)->first));
  }
  for (const auto& name : names) {
    if (auto r = t.tags.remove(name); !r) return std::unexpected(actor_error_from(r.error()));
  }
  // The number of names collected, so an empty range answers 0 and not an error.
  reply(c.tx, std::expected<std::uint64_t, BlobApiError>(names.size()));
  return {};
}

ActorResult handle_rename_tag(const Span& span, cmd::RenameTag c, const WriteTables& t) {
  LOG_TRACE_IN(span, log_target, write_command_debug(WriteCommand(cmd::RenameTag{c.request, {}, {}})));
  // Tested before the old tag is removed, so a refused rename leaves it in place.
  if (auto too_long = tag_too_long(c.request.to)) {
    reply(c.tx, UnitResult(std::unexpected(std::move(*too_long))));
    return {};
  }
  // Removing first yields the value to store under the new name and shows whether the tag exists
  // at all. Renaming a tag to its own name works too, as the value is put back afterwards.
  auto removed = t.tags.remove(c.request.from);
  if (!removed) return std::unexpected(actor_error_from(removed.error()));
  if (!removed->has_value()) {
    reply(c.tx, UnitResult(std::unexpected(io_error(IoErrorKind::NotFound, "tag not found"))));
    return {};
  }
  if (auto r = t.tags.insert(c.request.to, **removed); !r) return std::unexpected(actor_error_from(r.error()));
  reply(c.tx, UnitResult());
  return {};
}

ActorResult handle_create_tag(const Span& span, cmd::CreateTag c, ProtectedSet& protected_set, const WriteTables& t,
                              const WallClock& now) {
  LOG_TRACE_IN(span, log_target, write_command_debug(WriteCommand(cmd::CreateTag{c.request, {}, {}})));
  const std::string base = auto_tag_name(now());
  Tag chosen(base);
  // Looks for the first free name: the bare timestamp, then the same with `-1`, `-2` and so on.
  // Two tags created within one millisecond thus get `auto-...Z` and `auto-...Z-1`. Earlier
  // commands of the batch count, as the lookup uses the same write tables.
  for (std::uint64_t n = 1;; ++n) {
    auto existing = t.tags.get(chosen);
    if (!existing || !existing->has_value()) break;  // a failed lookup counts as free
    chosen = Tag(base + "-" + std::to_string(n));
  }
  if (auto r = t.tags.insert(chosen, c.request.value); !r) return std::unexpected(actor_error_from(r.error()));
  // As for a tag set by name, the blob must outlive a collection that marked before the tag came.
  protected_set.insert(c.request.value.hash);
  reply(c.tx, std::expected<Tag, BlobApiError>(std::move(chosen)));
  return {};
}

}  // namespace

std::string auto_tag_name(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 gives a negative remainder. For -1500 ms
  // the parts are -1 s and -500 ms, corrected to -2 s and 500 ms, which prints as 23:59:58.500 on
  // the last day of 1969.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  // Converts to UTC, which the Z at the end of the name promises, so the result does not depend on
  // the local time zone.
  gmtime_r(&secs, &tm);
  char buf[64];
  // Fields have fixed widths and run from year to millisecond, so for four-digit years byte order
  // is time order. A time of 1234 ms gives `auto-1970-01-01T00:00:01.234Z`.
  std::snprintf(buf, sizeof buf, "auto-%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

ActorResult meta_handle_read_command(std::string_view op, ReadCommand command, ProtectedSet& protected_set,
                                     const ReadTables& tables) {
  // The command is taken by value, so the lambdas can move parts such as the reply sender out of
  // it.
  return std::visit(overloaded{
                        [&](cmd::Get& c) { return handle_get(tx_span(c.span, op), std::move(c), tables); },
                        [&](cmd::ListTags& c) { return handle_list_tags(tx_span(c.span, op), std::move(c), tables); },
                        [&](cmd::ClearProtected& c) {
                          const Span span = tx_span(c.span, op);
                          LOG_TRACE_IN(span, log_target, read_command_debug(ReadCommand(cmd::ClearProtected{})));
                          // Touches memory only and no table, which is why it can count as a read.
                          // Inside a write batch it also forgets hashes protected by earlier
                          // commands of that batch.
                          protected_set.clear();
                          reply(c.tx, UnitResult());
                          return ActorResult();
                        },
                        [&](cmd::QueryBlobStatus& c) {
                          return handle_blob_status(tx_span(c.span, op), std::move(c), tables);
                        },
                    },
                    command);
}

ActorResult meta_handle_write_command(std::string_view op, WriteCommand command, ProtectedSet& protected_set,
                                      const WriteTables& tables, const WallClock& now) {
  // Deleting and renaming tags do not get the protected set: neither handler adds a hash to it.
  // Only creating a tag needs the clock, which is passed in so that a caller can fix the time.
  return std::visit(
      overloaded{
          [&](cmd::Update& c) { return handle_update(tx_span(c.span, op), std::move(c), protected_set, tables); },
          [&](cmd::Set& c) { return handle_set(tx_span(c.span, op), std::move(c), protected_set, tables); },
          [&](cmd::DeleteBlobs& c) {
            return handle_delete_blobs(tx_span(c.span, op), std::move(c), protected_set, tables);
          },
          [&](cmd::SetTag& c) { return handle_set_tag(tx_span(c.span, op), std::move(c), protected_set, tables); },
          [&](cmd::DeleteTags& c) { return handle_delete_tags(tx_span(c.span, op), std::move(c), tables); },
          [&](cmd::RenameTag& c) { return handle_rename_tag(tx_span(c.span, op), std::move(c), tables); },
          [&](cmd::CreateTag& c) {
            return handle_create_tag(tx_span(c.span, op), std::move(c), protected_set, tables, now);
          },
      },
      command);
}

}  // namespace quay_blobs::store::fs::meta

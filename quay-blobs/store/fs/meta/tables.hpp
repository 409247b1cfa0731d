// The four tables of "blobs.db" and the two table sets the metadata actor
// works with.
//
//   "blobs-0"           Hash -> EntryState (stored form)
//   "tags-0"            Tag  -> HashAndFormat (33 bytes: hash, format byte)
//   "inline-data-0"     Hash -> bytes of a complete blob kept inline
//   "inline-outboard-0" Hash -> outboard bytes kept inline
//
// A hash key is its 32 bytes, so rows are in hash order. A tag key is one
// fixed byte followed by the tag's bytes: the empty tag is a valid key, the
// byte order of tags is kept, and a tag may be at most `max_tag_len` bytes.
//
// A table set is valid while the transaction it was opened in lives.
#pragma once

#include <expected>
#include <optional>

#include "platform/kv/database.hpp"
#include "platform/kv/table.hpp"
#include "quay-blobs/error/store_error.hpp"
#include "quay-blobs/protocol/types.hpp"
#include "quay-blobs/store/fs/delete_set/delete_set.hpp"
#include "quay-blobs/store/fs/entry_state/entry_state.hpp"

namespace quay_blobs::store::fs::meta {

using entry_state::EntryState;
using platform::kv::Buffer;
using platform::kv::ByteView;
using platform::kv::KvError;
using protocol::BlobFormat;
using protocol::Hash;
using protocol::HashAndFormat;
using protocol::Tag;
using quay_blobs::error::ActorError;

// The longest tag the tag table can hold.
inline constexpr std::size_t max_tag_len = platform::kv::max_key_size - 1;

struct HashCodec {
  using Type = Hash;
  static constexpr std::string_view type_name = "quay_blobs::Hash";
  static constexpr std::optional<std::size_t> width = 32;
  static void encode(const Hash& h, Buffer& out) { out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end()); }
  static std::expected<Hash, std::string> decode(ByteView b) { return Hash::from_bytes(b); }
};

struct TagCodec {
  using Type = Tag;
  static constexpr std::string_view type_name = "Tag";
  static constexpr std::optional<std::size_t> width = std::nullopt;
  static constexpr std::uint8_t prefix = 0x00;
  static void encode(const Tag& t, Buffer& out) {
    out.push_back(prefix);
    out.insert(out.end(), t.bytes().begin(), t.bytes().end());
  }
  static std::expected<Tag, std::string> decode(ByteView b) {
    if (b.empty() || b[0] != prefix) return std::unexpected(std::string("a tag key without its prefix"));
    return Tag(std::string(b.begin() + 1, b.end()));
  }
};

struct HashAndFormatCodec {
  using Type = HashAndFormat;
  static constexpr std::string_view type_name = "quay_blobs::HashAndFormat";
  static constexpr std::optional<std::size_t> width = 33;
  static void encode(const HashAndFormat& v, Buffer& out) {
    HashCodec::encode(v.hash, out);
    out.push_back(static_cast<std::uint8_t>(v.format));
  }
  static std::expected<HashAndFormat, std::string> decode(ByteView b) {
    if (b[32] > 1) return std::unexpected("a format byte of " + std::to_string(b[32]));
    return HashAndFormat{Hash::from_bytes(b.first(32)), static_cast<BlobFormat>(b[32])};
  }
};

struct EntryStateCodec {
  using Type = EntryState;
  static constexpr std::string_view type_name = "EntryState";
  static constexpr std::optional<std::size_t> width = std::nullopt;
  // Callers encode first with `entry_state_to_bytes` (which can refuse a
  // state); a state that cannot be encoded never reaches a table.
  static void encode(const EntryState& s, Buffer& out) {
    auto e = entry_state::entry_state_to_bytes(s);
    if (e) out.insert(out.end(), e->span().begin(), e->span().end());
  }
  static std::expected<EntryState, std::string> decode(ByteView b) { return entry_state::entry_state_from_bytes(b); }
};

using BlobsTable = platform::kv::Table<HashCodec, EntryStateCodec>;
using TagsTable = platform::kv::Table<TagCodec, HashAndFormatCodec>;
using InlineTable = platform::kv::Table<HashCodec, platform::kv::BytesCodec>;
using ReadBlobsTable = platform::kv::ReadableTable<HashCodec, EntryStateCodec>;
using ReadTagsTable = platform::kv::ReadableTable<TagCodec, HashAndFormatCodec>;
using ReadInlineTable = platform::kv::ReadableTable<HashCodec, platform::kv::BytesCodec>;

inline constexpr platform::kv::TableDefinition<HashCodec, EntryStateCodec> blobs_table{"blobs-0"};
inline constexpr platform::kv::TableDefinition<TagCodec, HashAndFormatCodec> tags_table{"tags-0"};
inline constexpr platform::kv::TableDefinition<HashCodec, platform::kv::BytesCodec> inline_data_table{"inline-data-0"};
inline constexpr platform::kv::TableDefinition<HashCodec, platform::kv::BytesCodec> inline_outboard_table{
    "inline-outboard-0"};

// The four tables, read-only: the read set of a snapshot, or a view of the
// write set.
struct ReadTables {
  ReadBlobsTable blobs;
  ReadTagsTable tags;
  ReadInlineTable inline_data;
  ReadInlineTable inline_outboard;
};

// The four tables, writable, with the transaction's handle of the delete set.
struct WriteTables {
  BlobsTable blobs;
  TagsTable tags;
  InlineTable inline_data;
  InlineTable inline_outboard;
  delete_set::DeleteSetHandle delete_set;

  ReadTables readable() const { return ReadTables{blobs, tags, inline_data, inline_outboard}; }
};

// Opens (creating what is missing) the four tables in this order.
std::expected<WriteTables, KvError> open_meta_tables(const platform::kv::WriteTxn& txn,
                                                     delete_set::DeleteSetHandle delete_set);
// Opens the four tables, which must exist.
std::expected<ReadTables, KvError> open_meta_tables_read(const platform::kv::ReadTxn& txn);

// A read transaction with its tables: what `Snapshot` hands out for a blob
// listing. It sees the database as committed when it was made, for as long as
// it is held, on any thread.
struct Snapshot {
  platform::kv::ReadTxn txn;
  ReadTables tables;
};

// KvError -> ActorError by its kind, recording the caller's place.
ActorError actor_error_from(KvError e, quay_blobs::error::Meta meta = quay_blobs::error::Meta());
// The io error a metadata failure becomes for callers that speak io errors.
platform::error::IoError io_error_from_actor_error(platform::error::IoErrorKind kind, const ActorError& e);
platform::error::IoError io_error_from_storage_error(platform::error::IoErrorKind kind, const KvError& e);

}  // namespace quay_blobs::store::fs::meta

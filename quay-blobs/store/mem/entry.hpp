// The memory store's entries: one blob's bytes and outboard, partial or
// complete, behind a watch cell (a read-write lock, a version that every
// change advances, and a wake-up of every observer after a change).
//
// A partial entry keeps what verified imports wrote so far in two
// `SparseMemFile`s and the chunks it holds in a `Bitfield`; a complete entry
// holds the whole blob and its pre-order outboard as immutable shared buffers.
//
// Threading: `MemEntry` is shared (std::shared_ptr) by the store's actor and
// its command tasks; its storage is only touched under the watch cell's lock,
// held for one read or one write and never across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/bao/io.hpp"
#include "platform/error/io_error.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/protocol/bitfield.hpp"
#include "quay-blobs/protocol/bytes.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::store::mem {

using platform::error::IoError;
using protocol::Bitfield;
using protocol::Bytes;
using protocol::ByteRanges;
using protocol::ChunkRanges;
using protocol::Hash;

// A file in memory written at offsets, possibly out of order. Only the bytes
// written are held: each run of neighbouring or overlapping writes is one
// buffer, so a write far into a large blob costs its own bytes, not the whole
// blob below it. Bytes between runs read as zeros. Its length is the end of
// the highest byte written. A file written front to back is one run, which
// becomes a shared buffer without a copy.
class SparseMemFile {
 public:
  // Writes `data` at `offset`; an end past 2^64 - 1 is refused (kind invalid
  // input) and nothing changes.
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Fills `out` from `offset`; gaps read as zeros. Fails with kind unexpected
  // end of file, "failed to fill whole buffer", when the file ends first.
  std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to `out.size()` bytes from `offset`, fewer at the end; gaps read as zeros.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::uint64_t len() const;
  // The byte ranges written so far.
  ByteRanges written() const;
  // Bytes held in memory (for tests).
  std::uint64_t held_bytes() const;

 private:
  friend std::expected<Bytes, IoError> sparse_mem_file_into_bytes(SparseMemFile file);
  std::map<std::uint64_t, std::vector<std::uint8_t>> runs_;
};

// The whole file as one buffer when its written bytes are exactly
// [0, length) (an empty file counts); otherwise kind invalid data,
// "SparseMemFile has gaps".
std::expected<Bytes, IoError> sparse_mem_file_into_bytes(SparseMemFile file);

struct PartialMemStorage {
  SparseMemFile data;
  SparseMemFile outboard;
  Bitfield bitfield;
};

struct CompleteMemStorage {
  Bytes data;
  Bytes outboard;
};

using MemStorage = std::variant<PartialMemStorage, CompleteMemStorage>;

struct MemEntryState {
  explicit MemEntryState(const Hash& h);
  Hash hash;
  platform::runtime::watch::Sender<MemStorage> storage;
};
using MemEntry = std::shared_ptr<MemEntryState>;

// A new entry: partial and empty (no chunks, size 0), nobody observing it.
MemEntry entry_shared_state_new(const Hash& hash);

// The bitfield of a storage: every chunk and the data's length when
// complete, the kept bitfield when partial.
Bitfield storage_bitfield(const MemStorage& storage);
// The same under the entry's read lock.
Bitfield entry_bitfield_snapshot(const MemEntry& entry);
// The tree's size: the data's length, or the partial bitfield's size.
std::uint64_t entry_size(const MemEntry& entry);
// The complete entry's data, or nothing while it is partial.
std::optional<Bytes> entry_complete_data(const MemEntry& entry);

// Exactly `len` bytes of the entry's data from `offset`, under its read lock
// (a partial entry's absent chunks read as zeros); kind unexpected end of
// file, "failed to fill whole buffer", when the data ends first.
std::expected<Bytes, IoError> entry_data_read_at(const MemEntry& entry, std::uint64_t offset, std::size_t len);

// The entry's data and outboard as sources for the range encoder. Each read
// takes the entry's read lock for itself alone. The outboard source refuses
// a read past its end with kind unexpected end of file, "short read".
class EntryDataReader final : public platform::bao::ReadAt {
 public:
  explicit EntryDataReader(MemEntry entry) : entry_(std::move(entry)) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;

 private:
  MemEntry entry_;
};
class EntryOutboardReader final : public platform::bao::ReadAt {
 public:
  explicit EntryOutboardReader(MemEntry entry) : entry_(std::move(entry)) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;

 private:
  MemEntry entry_;
};

}  // namespace quay_blobs::store::mem

// EntryStorage: the in-process state of one hash's bytes, and the per-blob
// files of a partial blob with their progress record.
//
// A partial blob lives in memory only within the batch that made it; after
// that it is kept in its ".data", ".obao4" and ".sizes4" files, and its
// bitfield is saved in ".bitfield" when the entity goes idle. A blob whose
// outboard goes inline once complete keeps its outboard and size record in
// memory instead, and they get their files only when the entry is saved
// while still partial: most such blobs complete first and never need them. While a partial
// entry is loaded its bitfield file is empty: an empty file on disk means the
// entry was in use when the program stopped, and the next load rebuilds the
// bitfield from the data and the outboard.
//
// ".bitfield": 32 bytes of BLAKE3 over the rest, then LEB128 count n =
// 1 + boundaries, the size, and the n - 1 boundaries.
// ".sizes4": one little-endian u64 per chunk group: the blob size that came
// with the last leaf written into that group.
//
// Everything here is synchronous, blocking file I/O on the caller's thread,
// run while the caller holds the entry's lock (or while the entry is Loading).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bao/range_set.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder_sync.hpp"
#include "quay-blobs/store/fs/bao_file/bitfield.hpp"
#include "quay-blobs/store/fs/entry_state/entry_state.hpp"
#include "quay-blobs/store/fs/options/options.hpp"

namespace quay_blobs::store::fs::bao_file {

using entry_state::Bytes;
using entry_state::EntryState;
using platform::error::IoError;
using platform::fs::File;
using protocol::Hash;

// Bytes at their offsets; bytes never written read as zero.
class SparseMemFile {
 public:
  // Fails (invalid input) when offset + length does not fit 64 bits.
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  const std::vector<std::uint8_t>& buffer() const { return data_; }
  const platform::bao::ByteRanges& written() const { return written_; }
  // Each written range with its bytes, in increasing order.
  template <class F>
  void for_each_range(F&& f) const {
    for (std::size_t i = 0; i < written_.run_count(); ++i) {
      const auto run = written_.run(i);
      const std::uint64_t end = run.end.value_or(data_.size());
      f(run.start, std::span<const std::uint8_t>(data_.data() + run.start, static_cast<std::size_t>(end - run.start)));
    }
  }

 private:
  std::vector<std::uint8_t> data_;
  platform::bao::ByteRanges written_;
};

struct SizeInfo {
  std::uint64_t offset = 0;  // byte offset of the highest leaf written so far
  std::uint64_t size = 0;    // the blob size that came with it
};

struct PartialMemStorage {
  SparseMemFile data;
  SparseMemFile outboard;
  SizeInfo size_info;
  Bitfield bitfield;
};

// The outboard and size record of a partial blob while they are held in memory.
struct TreeInMemory {
  SparseMemFile outboard;
  SizeInfo size_info;
};

struct PartialFileStorage {
  Bitfield bitfield;
  File data;
  File outboard;  // not open while `in_memory` holds the outboard
  File sizes;     // not open while `in_memory` holds the size record
  std::optional<TreeInMemory> in_memory;
  // Taken just after this process made the files a complete row would name:
  // a folder flush begun since has their names on disk. None for files found
  // on disk, which completing flushes the folder for.
  std::optional<platform::fs::FolderMark> names_made;
};

struct DataFile {
  File file;
  std::uint64_t size = 0;
};

struct CompleteStorage {
  std::variant<Bytes, DataFile> data;
  std::variant<Bytes, File> outboard;  // empty bytes when the blob needs none
  std::uint64_t size() const;
};

namespace storage {
struct Initial {};
struct Loading {};
struct NonExisting {};
struct Poisoned {};
}  // namespace storage

using EntryStorage = std::variant<storage::Initial, storage::Loading, storage::NonExisting, PartialMemStorage,
                                  PartialFileStorage, CompleteStorage, storage::Poisoned>;

// Opens the three files (creating, never truncating) and reads the bitfield
// file, emptying it; a missing, short, mismatched or undecodable record is
// logged at TRACE and the bitfield is rebuilt from the data and outboard.
std::expected<PartialFileStorage, IoError> bao_file_load(const Hash& hash, const options::FsStoreOptions& options);

// Puts an outboard and size record held in memory into their files (created,
// not flushed); nothing to do for a storage that has them on file.
std::expected<void, IoError> tree_to_files(PartialFileStorage& storage, const Hash& hash,
                                           const options::FsStoreOptions& options);

// Puts what is held in memory into its files, flushes the three files, then
// writes the bitfield file (checksum and payload) and flushes it.
std::expected<void, IoError> bao_file_sync(PartialFileStorage& storage, const Hash& hash,
                                           const options::FsStoreOptions& options);

// What must be on disk before a row may call a completed entry complete:
// its owned files (through descriptors of their own, so the entry may close
// its handles meanwhile) and, when it has any, their names in the data
// folder, made before `names_made` (none: before the flush begins).
struct CompletionFlush {
  std::vector<File> files;
  bool folder = false;
  std::optional<platform::fs::FolderMark> names_made;
};
// Flushes the files, then the folder. Blocking.
std::expected<void, IoError> completion_flush(const CompletionFlush& flush, const options::FsStoreOptions& options);

// Keeps or inlines the data and outboard of a blob of `size` bytes by the
// inline limits; gives the storage and its `Complete` state (loaded form).
// What the row will name is flushed first, unless `deferred` is given: it
// then gets what the caller must flush before the row is written.
std::expected<std::pair<CompleteStorage, EntryState>, IoError> partial_file_into_complete(
    PartialFileStorage storage, const Hash& hash, std::uint64_t size, const options::FsStoreOptions& options,
    CompletionFlush* deferred = nullptr);

// The bitfield a storage stands for. Initial and Loading are program faults;
// Poisoned fails with an io error.
std::expected<Bitfield, IoError> entry_storage_check_usable(const EntryStorage& storage);

// The first `n` bytes of a file (fewer when it ends first), in reads of 4096.
std::expected<Bytes, IoError> file_read_prefix_bytes(const File& file, std::uint64_t n);

// The current size recorded in a sizes file: the last complete slot, 0 for a
// file shorter than 8 bytes.
std::expected<std::uint64_t, IoError> file_read_exact_at(const File& sizes);

// Reads of an entry's bytes by its state: exactly `length` data bytes from
// `offset`; and the outboard at `offset` into `buf`, giving the count read.
std::expected<Bytes, IoError> fs_data_read_bytes_at(const EntryStorage& storage, std::uint64_t offset,
                                                    std::uint64_t length);
std::expected<std::size_t, IoError> fs_data_read_at(const EntryStorage& storage, std::uint64_t offset,
                                                    std::span<std::uint8_t> buf);

// The blob's size as the storage knows it: a partial entry on file reads its
// sizes file's last slot. Absent fails with kind NotFound; Initial, Loading
// and Poisoned with kind Other ("initial", "loading", "poisoned storage").
std::expected<std::uint64_t, IoError> bao_file_current_size(const EntryStorage& storage);
// The storage's bitfield (complete: every chunk), with the same failures.
std::expected<Bitfield, IoError> bao_file_bitfield(const EntryStorage& storage);

// The loading rules applied to what the metadata holds for `hash` (not called
// for the empty hash, which is complete without a lookup): the storage, and
// when a partial entry's files turn out to hold all of it, the `Complete`
// state the caller must store (`Set`) before using the storage.
struct LoadedEntry {
  EntryStorage storage;
  std::optional<EntryState> store_complete;
};
LoadedEntry entry_storage_from_state(const Hash& hash, const std::optional<EntryState>& state,
                                     const options::FsStoreOptions& options);
// The complete storage of the empty blob.
CompleteStorage empty_blob_storage();

// Low-level helpers shared with the batch writer.
std::expected<File, IoError> open_read_write(const std::filesystem::path& path);
// Flushes a file, or a folder's entries (names made or moved in it), to disk.
std::expected<void, IoError> sync_path(const std::filesystem::path& path);
// Flushes a folder's entries made before the call, with one flush for the
// callers that ask at the same time.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);
// As sync_folder for entries made before `made`; at once when a flush begun
// since then has ended. Without a mark, as sync_folder.
std::expected<void, IoError> sync_folder_since(const std::filesystem::path& folder,
                                               const std::optional<platform::fs::FolderMark>& made);
std::expected<void, IoError> write_all_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
std::expected<void, IoError> read_exact_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace quay_blobs::store::fs::bao_file

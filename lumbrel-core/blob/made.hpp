// MadeBlobReader: any byte range of a shared file's made blob, made on demand
// from the file where it lies. The reader reads the plaintext chunks a range
// needs with positioned reads and seals them again on every miss, keeping
// only the last chunk it made, so a front-to-back reader (an export's 16 KiB
// groups, which straddle the 64 KiB chunks) seals each chunk about once.
//
// Only the recorded plaintext size counts: the blob's size and every byte of
// it are those of the first N bytes of the file. Nothing here notices that the
// file changed: the reader seals whatever the file holds now, under the nonce
// of the recorded plaintext hash. Such bytes must never leave unverified: the
// only road out is the verified export, which checks each whole chunk group
// against the recorded tree before it hands out any of it. No log line or
// debug form shows made bytes.
//
// A chunk that lies wholly in a hole of the file (no data there, the file
// reaching past it) is sealed from zeros without a read, so a sparse file
// costs the cipher only, not the disk.
//
// Thread-safe: any number of callers may share one reader. Reads block the
// calling thread (file reads, and the disk's turn when one is attached); the
// chunk cache's lock is held while a missing chunk is read and sealed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/disk/holder.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::blob {

using platform::error::IoError;

// Fills `buf` from `offset` of `file` with positioned reads (no shared
// cursor). Interrupted reads are retried; an end of the file before `buf` is
// full is kind UnexpectedEof, "the file is shorter than recorded".
std::expected<void, IoError> read_file_range_exact(const platform::fs::File& file, std::span<std::uint8_t> buf,
                                                   std::uint64_t offset);

// A made-blob error met where only I/O errors pass: kind Other, carrying `e`
// so that `take_stream_error` gives it back.
IoError blob_error_as_io(BlobFormatError e);

// Buffers for sealed chunks, each handed back when the last reference to its
// chunk goes, so that sealing chunk after chunk reuses a few buffers instead
// of touching fresh memory each time. Keeps at most `keep` buffers.
// Thread-safe.
class ChunkBuffers : public std::enable_shared_from_this<ChunkBuffers> {
 public:
  explicit ChunkBuffers(std::size_t keep) : keep_(keep) {}
  // A buffer of `size` bytes (not cleared).
  std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t size);

 private:
  void give(std::vector<std::uint8_t>* buffer);

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;  // guarded by mutex_
  std::size_t keep_;
};

class MadeBlobReader {
 public:
  // Over `file`, already open for reading. Requires plaintext_size < 2^63.
  MadeBlobReader(platform::fs::File file, std::shared_ptr<const BlobCipher> cipher,
                 const platform::blake3::Hash& plaintext_hash, std::uint64_t plaintext_size);

  const BlobHeader& header() const { return header_; }
  const platform::fs::File& file() const { return file_; }
  std::uint64_t plaintext_size() const { return plaintext_size_; }
  // The made blob's size S = 2 + P + N + T * max(1, ceil(N / 65,536)).
  std::uint64_t size() const { return size_; }

  // From now on every file read runs inside a turn of `turns` (replacing an
  // earlier attachment). Call before the reader is shared.
  void attach_turns(disk::DiskTurnRunner turns) { turns_ = std::move(turns); }
  bool has_turns() const { return turns_.has_value(); }
  // The same for a disk attachment that gives its turn runner (`runner()`),
  // as the serving side's table of disks hands them out.
  template <class Attachment>
  void attach_disk(Attachment attachment) {
    attach_turns(attachment.runner());
  }
  // The open file's descriptor (for its metadata).
  int native_handle() const { return file_.fd(); }
  // The open file's device (st_dev), when the opening read it.
  std::optional<std::uint64_t> device() const { return device_; }
  void set_device(std::uint64_t device) { device_ = device; }
  // Whether the file may have holes (true unless the opening saw every block
  // of it allocated): only then is each chunk looked for in a hole first.
  void set_holes_possible(bool possible) { holes_possible_ = possible; }

  // Fills the whole of `buf` with the made bytes from `offset` on. A range
  // that overflows or ends past size() is kind UnexpectedEof, "past the end
  // of the blob" (a range ending exactly at size() is fine). Other failures:
  // "the file is shorter than recorded" (UnexpectedEof), the file's or the
  // disk turn's own error, a chunk index past 32 bits (Other), the cipher's
  // refusal (Other, carrying the BlobFormatError). The cache keeps its old
  // chunk on any failure.
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;

  // Lets go of the last chunk made, for a reader that may stay idle long.
  void drop_cached_chunk() const {
    std::lock_guard lock(cache_->mutex);
    cache_->chunk.reset();
  }

  // Chunks sealed ahead of the reads that need them (by `seal_chunk`, on
  // other threads); a null entry was not made.
  struct SealedChunks {
    std::uint64_t first = 0;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> chunks;
  };
  // The same, taking the chunks `ahead` holds from there instead of making
  // them again; every other chunk goes through the cache.
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf,
                                       const SealedChunks& ahead) const;

  // Chunk k (< chunks()) read from the file and sealed, bypassing the cache, in a buffer
  // of `buffers` when given: the failures of `read_at`. Any number of threads
  // may seal chunks at once.
  std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, IoError> seal_chunk(
      std::uint64_t k, ChunkBuffers* buffers = nullptr) const;
  // Chunk k (< chunks()) read from the file and sealed into `out`, which is
  // exactly its sealed length (`sealed_len`): the failures of `read_at`.
  // Bypasses the cache; any number of threads may seal at once.
  std::expected<void, IoError> seal_chunk_into(std::uint64_t k, std::span<std::uint8_t> out) const;
  // Chunk k sealed, as `read_at` finds it: from `ahead` when it holds it,
  // else from the cache or made into it.
  std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, IoError> sealed_chunk(
      std::uint64_t k, const SealedChunks* ahead) const;
  // The number of chunks, and the chunk that made offset `offset` (< size())
  // lies in (0 inside the header).
  std::uint64_t chunks() const { return chunks_; }
  std::uint64_t chunk_at(std::uint64_t offset) const;
  // Where chunk k's sealed bytes start in the made blob, and how many they are.
  std::uint64_t chunk_start(std::uint64_t k) const { return header_.size() + k * (chunk_size + cipher_->tag_len()); }
  std::size_t sealed_len(std::uint64_t k) const;

 private:
  std::expected<void, IoError> read_with(std::uint64_t offset, std::span<std::uint8_t> buf,
                                         const SealedChunks* ahead) const;

  struct Cache {
    std::mutex mutex;
    std::uint64_t index = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> chunk;  // guarded by `mutex`; null when empty
    std::atomic<bool> first_read_done{false};
  };

  std::shared_ptr<const BlobCipher> cipher_;
  BlobHeader header_;
  platform::fs::File file_;
  std::uint64_t plaintext_size_;
  std::uint64_t size_;
  std::uint64_t chunks_;
  std::unique_ptr<Cache> cache_;
  std::optional<disk::DiskTurnRunner> turns_;
  std::optional<std::uint64_t> device_;
  bool holes_possible_ = true;
};

// A file opened for reading and what the one stat of it said.
struct OpenedFile {
  platform::fs::File file;
  struct stat stat;
};
// Opens `path` for reading as `platform::fs::open_no_follow` does (without
// blocking, not following a link at its final name, a regular file only),
// keeping the stat it takes, so that callers need not look again.
std::expected<OpenedFile, IoError> open_regular_file(const std::filesystem::path& path);

// Opens the file at `path` for reading: a regular file only, opened without
// blocking and without following a link at its final name (a FIFO, device or
// folder there is refused). The header is made from the cipher and the
// recorded plaintext hash; only the opening can fail, with its own error.
std::expected<MadeBlobReader, IoError> open_made_reader(const std::filesystem::path& path,
                                                        std::shared_ptr<const BlobCipher> cipher,
                                                        std::uint64_t plaintext_size,
                                                        const platform::blake3::Hash& plaintext_hash);

inline std::expected<void, IoError> read_made_blob_at(const MadeBlobReader& reader, std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) {
  return reader.read_at(offset, buf);
}

// `length` made bytes from `offset` as a new buffer (the same bounds check
// for a length of 0).
std::expected<std::vector<std::uint8_t>, IoError> read_made_bytes(const MadeBlobReader& reader, std::uint64_t offset,
                                                                  std::size_t length);

}  // namespace lumbrel_core::blob

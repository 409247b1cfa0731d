// Landing a large file while it is fetched: the fetch hands over its
// verified blob bytes in order, and each one is decrypted (every chunk
// authenticated) straight into the file's partial copy; nothing else holds
// the file's bytes on the way. When the fetch ends the copy lands as any
// other: only a whole, opened, checked copy is moved to its place.
//
// Resuming: beside the copy, a record names the blob, the copy (device and
// inode), the system's boot, how many of the blob's chunks the copy holds
// from its start and how many of those were flushed to the disk, with the
// blob's header. It is overwritten in place every `note_step` bytes (no flush: within
// one boot a killed process's writes stand) and, after a flush of the copy,
// every `keep_step` bytes and when a fetch stops. The next attempt takes the
// copy up at the record's point (only at the flushed count after a restart
// of the system, so a power loss never leaves a claim on bytes it lost) and
// asks the owner only for the chunk groups from there; the owner's answer
// carries its own proof from the root, so no tree is kept here. A record
// that does not fit (another blob, copy or size, or damage) starts the copy
// afresh.
//
// Thread-compatible: one task uses a landing; the file work runs on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/files/partial.hpp"
#include "platform/bao/range_set.hpp"
#include "platform/runtime/task.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::download::streamed {

using errors::DownloadError;
using quay_blobs::hash::Hash;

// Plaintext written between two records of the copy's point, and between
// two flushes of the copy.
inline constexpr std::uint64_t note_step = 2u << 20;
inline constexpr std::uint64_t keep_step = 64u << 20;

struct StreamedFile {
  std::string saved_path;
  std::uint64_t size = 0;  // the plaintext's
  std::uint64_t time = 0;
  Hash hash;
  std::uint64_t blob_size = 0;
  std::filesystem::path folder;
  std::filesystem::path partial_copy;  // in the folder's partial folder
  std::filesystem::path blob_file;     // cleared with the copy: an earlier attempt's
};

// The name of the record beside `file`'s partial copy.
std::filesystem::path resume_record_of(const StreamedFile& file);

class StreamedLanding {
 public:
  using Landing = platform::runtime::JoinHandle<std::expected<files::Placed, DownloadError>>;

  // Checks the here mark; takes up the copy an earlier attempt recorded, or
  // clears what it left and creates the copy.
  static asio::awaitable<std::expected<StreamedLanding, DownloadError>> start(
      StreamedFile file, std::shared_ptr<const blob::BlobCipher> cipher);

  StreamedLanding(StreamedLanding&&) = default;
  StreamedLanding& operator=(StreamedLanding&&) = default;
  ~StreamedLanding();

  // Blob bytes the copy holds from the start; the chunks to ask for next
  // (from the chunk group where those end).
  std::uint64_t held() const;
  platform::bao::ChunkRanges wanted() const;

  // Verified blob bytes at `offset`; what the copy already holds is passed
  // over. False on a gap or a failure, which `failure` then gives (a failed
  // write leaves no copy).
  asio::awaitable<bool> write(std::uint64_t offset, std::span<std::uint8_t> bytes);
  const std::optional<DownloadError>& failure() const;

  // The fetch writing here was aborted while a write of it may still be
  // under way: from now on that write, and any other, neither writes nor
  // records, so a later attempt alone owns the copy and its record (the
  // copy stays as the record last left it).
  void let_go();

  // A fetch stopped: the copy's point is flushed and recorded for the next
  // attempt (a failure here only costs that attempt the bytes since the last
  // record, and is logged).
  asio::awaitable<void> keep();

  // The fetch ended well: the task that lands the copy (`PartialCopy::land`
  // with `expected`); the record goes first.
  Landing finish(std::optional<files::FileStamp> expected) &&;

  struct State;

 private:
  explicit StreamedLanding(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lumbrel_core::download::streamed

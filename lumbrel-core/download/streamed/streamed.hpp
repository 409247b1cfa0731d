// Landing a large file while it is fetched: what the batch store holds of
// the blob from its start (verified: the store shows a range held only once
// it checked and wrote it) is read from the store's data file as it grows,
// in steps of 4 MiB, decrypted chunk by chunk (each chunk authenticated)
// and written into the file's partial copy. When
// the fetch ends the rest is written and the copy lands as any other: only
// a whole, opened, checked copy is moved to its place.
//
// Nothing but the partial copy is written; a stop or a crash leaves the
// fetched part in the batch store, and the next attempt clears the copy and
// starts it again from there.
//
// The following runs as a task of its own on the caller's runtime; the
// reads, decryption and writes run on the blocking pool, one step at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/files/partial.hpp"
#include "platform/runtime/task.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::download::streamed {

using errors::DownloadError;
using quay_blobs::hash::Hash;

// Bytes of new verified blob that are read at least at once.
inline constexpr std::uint64_t read_step = 4 << 20;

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

class StreamedLanding {
 public:
  using Landing = platform::runtime::JoinHandle<std::expected<files::Placed, DownloadError>>;

  // Clears what an earlier attempt left, checks the here mark, creates the
  // partial copy and starts following what `store` (the file store in
  // `store_folder`) holds of the blob.
  static asio::awaitable<std::expected<StreamedLanding, DownloadError>> start(
      quay_blobs::api::BlobStoreClient store, std::filesystem::path store_folder, StreamedFile file,
      std::shared_ptr<const blob::BlobCipher> cipher);

  StreamedLanding(StreamedLanding&&) = default;
  StreamedLanding& operator=(StreamedLanding&&) = default;
  ~StreamedLanding();

  // The fetch ended well: the task that writes the rest and lands the copy
  // (`PartialCopy::land` with `expected`).
  Landing finish(std::optional<files::FileStamp> expected) &&;

  // The fetch failed: the following stops; the copy stays for the next
  // attempt to clear. Also what dropping an unfinished landing does.
  void abandon();

  struct State;

 private:
  using Following = platform::runtime::JoinHandle<std::expected<void, DownloadError>>;
  StreamedLanding(std::shared_ptr<State> state, Following following);

  std::shared_ptr<State> state_;
  Following following_;
};

}  // namespace lumbrel_core::download::streamed

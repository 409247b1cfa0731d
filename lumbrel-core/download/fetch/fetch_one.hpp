// Fetching one file: the place check taken before a file is fetched, and
// the export of a fetched blob, still encrypted, from the current batch
// store into the partial folder as "<64 hex>.blob" (the landing decrypts it
// into "<64 hex>.plain").
//
// The blob file is created exclusive and without following links beneath
// the receiving folder's descriptor, and the store writes into that very
// file (through its descriptor's name in /proc/self/fd), so a link planted
// at the name or at the partial folder is never written through.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::download::fetch {

using errors::DownloadError;
using quay_blobs::hash::Hash;

struct FetchedPaths {
  std::filesystem::path blob_path;
  std::filesystem::path plain_path;
  // `blob_path` is the batch store's own data file: the landing reads it
  // where it lies and leaves it to the batch's removal.
  bool in_store = false;
};

FetchedPaths partial_names(const std::filesystem::path& partial_dir, const Hash& hash);

// The place of `saved_path` below `folder`, on the blocking pool, or
// `RefusedWrite` {escaped path, "it would pass through a symbolic link"}.
asio::awaitable<std::expected<std::filesystem::path, DownloadError>> place_below_folder_blocking(
    std::filesystem::path folder, std::string saved_path);

// Removes what an earlier attempt left under both names, checks the here
// mark and exports the blob of `hash` from the connection's current batch.
asio::awaitable<std::expected<FetchedPaths, DownloadError>> fetch_one(
    const transport::quay::fetcher::FetcherConnection& connection, Hash hash, std::filesystem::path partial_dir);

// Where the landing reads a fetched blob of `blob_size` bytes: a blob the
// batch store keeps in a file of its own is read there (the batch outlives
// every placement of its files), so its bytes are written once more, not
// twice; a smaller one lives in the store's database and is exported
// (`fetch_one`).
asio::awaitable<std::expected<FetchedPaths, DownloadError>> fetched_blob(
    const transport::quay::fetcher::FetcherConnection& connection, Hash hash, std::uint64_t blob_size,
    std::filesystem::path partial_dir);

}  // namespace lumbrel_core::download::fetch

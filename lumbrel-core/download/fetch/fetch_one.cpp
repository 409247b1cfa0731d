/*
 * Finds where the encrypted bytes of a fetched blob can be read, and copies them into the partial
 * folder when the batch store keeps no separate file for them. `fetched_blob` chooses by size: it
 * either returns the path of the store's data file or goes through `fetch_one`, which creates an
 * empty file and has the store export into its open descriptor.
 */
#include "lumbrel-core/download/fetch/fetch_one.hpp"

#include <fcntl.h>
#include <unistd.h>


#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "platform/fs/beneath.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/store/fs/options/options.hpp"

namespace lumbrel_core::download::fetch {

namespace stdfs = std::filesystem;
using platform::error::IoError;
using platform::fs::File;

// Both names derive from the hash alone, so repeated attempts at one blob share them;
// `make_blob_file` therefore clears them first.
FetchedPaths partial_names(const stdfs::path& partial_dir, const Hash& hash) {
  const std::string hex = hash.to_hex();
  return {partial_dir / (hex + ".blob"), partial_dir / (hex + ".plain")};
}

asio::awaitable<std::expected<stdfs::path, DownloadError>> place_below_folder_blocking(stdfs::path folder,
                                                                                     std::string saved_path) {
  auto work = [folder = std::move(folder), saved_path = std::move(saved_path)] {
    return files::place_below_folder(folder, saved_path);
  };
  co_return co_await blocking::run_blocking(std::move(work));
}

namespace {

// The empty blob file, made fresh: stale names removed, the here mark checked.
std::expected<File, DownloadError> make_blob_file(const FetchedPaths& names, const stdfs::path& partial_dir) {
  if (auto cleared = files::clear_partial_names(partial_dir, {names.blob_path, names.plain_path}); !cleared) {
    return std::unexpected(cleared.error());
  }
  const stdfs::path folder = partial_dir.parent_path();
  auto dir = files::open_folder(folder);
  if (!dir) return std::unexpected(DownloadError(DownloadError::Io{folder, dir.error()}));
  // The name is relative to the opened receiving folder: partial folder `p` gives `p/<hex>.blob`.
  // O_EXCL makes the open fail if the name exists again after the clearing.
  const int fd = platform::fs::open_beneath(dir->fd(), partial_dir.filename().string() + "/" +
                                                           names.blob_path.filename().string(),
                                            O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return std::unexpected(DownloadError(DownloadError::Io{names.blob_path, IoError::last_os_error()}));
  return File(fd);
}

}  // namespace

asio::awaitable<std::expected<FetchedPaths, DownloadError>> fetch_one(
    const transport::quay::fetcher::FetcherConnection& connection, Hash hash, stdfs::path partial_dir) {
  FetchedPaths names = partial_names(partial_dir, hash);
  auto make = [names, partial_dir] { return make_blob_file(names, partial_dir); };
  auto file = co_await blocking::run_blocking(std::move(make));
  if (!file) co_return std::unexpected(file.error());

  const auto store = co_await transport::quay::fetcher::batch_current_store(connection);
  quay_blobs::protocol::ExportPathRequest request;
  request.hash = hash;
  request.mode = quay_blobs::protocol::ImportMode::Copy;
  // Descriptor 7 gives `/proc/self/fd/7`. `file` has to stay open until the export has finished,
  // or the name would lead nowhere or to another file.
  request.target = "/proc/self/fd/" + std::to_string(file->fd());
  auto exported = co_await quay_blobs::api::export_path_progress_finish(
      quay_blobs::api::blobs_export_path(store.client(), std::move(request)));
  if (!exported) {
    co_return std::unexpected(DownloadError(errors::FetchError(errors::FetchError::Storage{exported.error().message()})));
  }
  co_return names;
}

asio::awaitable<std::expected<FetchedPaths, DownloadError>> fetched_blob(
    const transport::quay::fetcher::FetcherConnection& connection, Hash hash, std::uint64_t blob_size,
    stdfs::path partial_dir) {
  namespace options = quay_blobs::store::fs::options;
  const auto current = co_await transport::quay::batches::batch_current(connection.batch);
  const auto store = options::fs_store_options_new(current.folder);
  // The limit itself counts as inlined: a blob of exactly `max_data_inlined` bytes is exported,
  // one byte more is read from the data file.
  if (blob_size <= store.max_data_inlined) co_return co_await fetch_one(connection, hash, std::move(partial_dir));
  FetchedPaths names = partial_names(partial_dir, hash);
  // Only the blob path changes; `plain_path` stays in the partial folder, and `in_store` tells
  // `spawn_placement` which landing to use.
  names.blob_path = options::data_path(store, hash);
  names.in_store = true;
  co_return names;
}

}  // namespace lumbrel_core::download::fetch

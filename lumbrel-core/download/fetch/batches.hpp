// Batch stores: a version is fetched in batches of at most 512 files and
// 1 GiB (one larger file makes a batch of its own), each into a file blob
// store of its own under the fetcher's batch root. A batch's folder is
// named from its position and its first file's hash, so a download started
// again for the same version reopens what it had fetched; folders of other
// versions are removed before the first batch starts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/transport/quay/batches/batches.hpp"

namespace lumbrel_core::download::fetch {

inline constexpr std::uint64_t batch_byte_limit = 1'073'741'824;
inline constexpr std::uint64_t batch_count_limit = 512;

struct FileBatch {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last entry
  friend bool operator==(const FileBatch&, const FileBatch&) = default;
};

// "b" + index + "-" + the first 8 bytes of the first entry's hash in hex.
std::string batch_dir_name(const std::vector<manifest::ManifestEntry>& entries, std::uint64_t index,
                           std::uint64_t first);

std::vector<FileBatch> split_into_batches(const std::vector<manifest::ManifestEntry>& entries,
                                          std::uint64_t byte_limit, std::uint64_t count_limit);

// Removes every batch-like folder under the batch root but "manifest", the
// current batch and `keep`; links, files and other names stay.
asio::awaitable<std::expected<void, errors::FetchError>> clear_leftover_batches(
    const transport::quay::batches::SharedBatch& slot, std::vector<std::string> keep);

// The name a batch's folder is moved to before it is removed: a batch-like
// name no batch is given, so a removal cut short leaves a leftover that the
// next fetch phase clears, never a half store under a batch's own name.
std::string removed_batch_name(std::string_view name);

// Puts the fetcher back on a fresh "manifest" store when `name` is current,
// then moves the batch's folder aside (`removed_batch_name`) and answers the
// folder to remove. The removal itself may then run while the next batch
// is fetched: nothing else uses that folder.
asio::awaitable<std::expected<std::filesystem::path, errors::FetchError>> close_batch(
    const transport::quay::batches::SharedBatch& slot, std::string name);

// Removes a batch's folder with all it holds (a missing one counts as
// removed). Its files are unlinked by several blocking jobs at once: where
// the disk discards freed blocks each unlink waits for the device, and one
// after another they take seconds for a batch of 512 files.
asio::awaitable<std::expected<void, errors::FetchError>> remove_batch_folder(std::filesystem::path folder);

// Ended batches' folders wait to be removed: a removal unlinks every file of
// its batch, and where the disk discards freed blocks those unlinks slow the
// flushes of the files being fetched and placed. They wait while they hold,
// with a batch of `coming` bytes about to be fetched, at most `room` bytes
// (their files' sizes); the answer is how many of the oldest of `waiting`
// must go first. With the one being removed meanwhile, the folders on disk
// then hold at most twice `room`; a batch of one larger file has none
// waiting beside it, only the one being removed, as without the wait.
std::size_t folders_to_remove(std::span<const std::uint64_t> waiting, std::uint64_t coming, std::uint64_t room);

// `close_batch`, then the removal of the folder.
asio::awaitable<std::expected<void, errors::FetchError>> end_batch(const transport::quay::batches::SharedBatch& slot,
                                                                   std::string name);

}  // namespace lumbrel_core::download::fetch

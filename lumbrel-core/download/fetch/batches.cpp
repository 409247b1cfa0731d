/*
 * Plans how a manifest is cut into batches and takes batch folders off the disk again. The
 * planning functions are pure; the others work on the shared slot, whose lock guards the current
 * batch's name and store. Ending a batch has two halves: close_batch swaps the store and renames
 * the folder under the lock, and remove_batch_folder then deletes without it. Disk work is handed
 * to the blocking pool.
 */
#include "lumbrel-core/download/fetch/batches.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <filesystem>
#include <system_error>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/base/hex.hpp"
#include "platform/error/error.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::download::fetch {

namespace qb = transport::quay::batches;
using errors::FetchError;
using platform::error::IoError;

// `first` must be a valid index into `entries`. Index 3 with a hash starting 01 02 03 04 05 06 07
// 08 gives "b3-0102030405060708".
std::string batch_dir_name(const std::vector<manifest::ManifestEntry>& entries, std::uint64_t index,
                           std::uint64_t first) {
  const auto& hash = entries[static_cast<std::size_t>(first)].hash;
  std::string name = "b";
  name.append(std::to_string(index)).append(1, '-').append(base::to_hex(std::span(hash).first(8)));
  return name;
}

// Cuts greedily in entry order, without sorting to fill batches better. With a byte limit of 10, a
// count limit of 3 and sizes 4, 6, 1, 20, 2, the ranges are [0,2), [2,3), [3,4) and [4,5): 4 and 6
// fill one exactly, and 20 stands alone.
std::vector<FileBatch> split_into_batches(const std::vector<manifest::ManifestEntry>& entries,
                                          std::uint64_t byte_limit, std::uint64_t count_limit) {
  std::vector<FileBatch> batches;
  std::uint64_t start = 0;
  std::uint64_t sum = 0;
  // batches.size() is read before the push, so it is the new batch's own index.
  const auto close = [&](std::uint64_t end) {
    batches.push_back(FileBatch{batch_dir_name(entries, batches.size(), start), start, end});
  };
  for (std::uint64_t j = 0; j < entries.size(); ++j) {
    const std::uint64_t size = entries[static_cast<std::size_t>(j)].size;
    const std::uint64_t held = j - start;
    // An empty batch takes any entry, so an oversized file gets a batch and no empty range is
    // closed. Testing size <= byte_limit first keeps the subtraction from wrapping below zero.
    const bool joins = held == 0 || (held < count_limit && size <= byte_limit && sum <= byte_limit - size);
    if (!joins) {
      close(j);
      start = j;
      sum = 0;
    }
    sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
  }
  // Closes the batch still open after the last entry; an empty list has none and yields no
  // batches.
  if (start < entries.size()) close(entries.size());
  return batches;
}

asio::awaitable<std::expected<void, FetchError>> clear_leftover_batches(const qb::SharedBatch& slot,
                                                                        std::vector<std::string> keep) {
  // Held until the function returns, so the current batch cannot be swapped between reading its
  // name and removing the other folders.
  auto guard = co_await slot->batch.lock();
  keep.push_back(std::string(qb::first_batch_name));
  keep.push_back(guard->name);
  // The whole list is collected before anything is removed, so the directory does not change under
  // its own iterator.
  auto list = [root = slot->root, keep = std::move(keep)]() -> std::expected<std::vector<std::filesystem::path>, IoError> {
    std::vector<std::filesystem::path> leftovers;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    // On an error increment(ec) yields the end iterator, so the loop just stops; the check after
    // it tells a failed walk from a finished one.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!qb::is_batch_name(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
      struct stat st {};
      // lstat does not follow links, so a link to a directory is not listed for removal.
      if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
      if (S_ISDIR(st.st_mode)) leftovers.push_back(it->path());
    }
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return leftovers;
  };
  auto leftovers = co_await blocking::run_blocking(std::move(list));
  if (!leftovers) co_return std::unexpected(FetchError(std::move(leftovers.error())));
  for (auto& folder : *leftovers) {
    if (auto r = co_await qb::remove_batch_dir(folder); !r) co_return r;
  }
  co_return std::expected<void, FetchError>{};
}

std::string removed_batch_name(std::string_view name) { return "gone-" + std::string(name); }

asio::awaitable<std::expected<std::filesystem::path, FetchError>> close_batch(const qb::SharedBatch& slot,
                                                                              std::string name) {
  // Checked before the name is joined to the root, because the resulting path is renamed and later
  // deleted.
  if (!qb::is_batch_name(name)) {
    co_return std::unexpected(FetchError(FetchError::Storage{"not a batch name: " + platform::error::debug_str(name)}));
  }
  auto guard = co_await slot->batch.lock();
  // A batch that is not current leaves the open store alone; only its folder is moved.
  if (guard->name == name) {
    // A store that fails to shut down had stopped already (its metadata ends
    // on a failed commit, as on a full disk): the batch closes all the same.
    (void)co_await quay_blobs::get::store_shutdown(guard->store.client());
    auto opened = co_await qb::open_batch_store(slot->root, std::string(qb::first_batch_name));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    guard->name = std::string(qb::first_batch_name);
    guard->store = std::move(*opened);
    ++guard->generation;
  }
  // Where the aside name is taken (an earlier removal cut short), the folder
  // is removed under its own name.
  auto aside = [from = slot->root / name, to = slot->root / removed_batch_name(name)] {
    // A missing folder also fails the rename and answers `from`, which remove_batch_folder then
    // counts as removed.
    return ::rename(from.c_str(), to.c_str()) == 0 ? to : from;
  };
  co_return co_await blocking::run_blocking(std::move(aside));
}

namespace {

constexpr std::size_t removal_jobs = 8;
constexpr std::size_t least_per_job = 32;

using Unlinked = std::expected<void, IoError>;

// Every name below `folder` that is not a folder, no link followed.
std::expected<std::vector<std::filesystem::path>, IoError> files_below(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec);
  // A folder that is not there gives an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return files;
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the is_symlink test is needed to list a link to a folder; it
    // has to be unlinked like a file.
    if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return files;
}

Unlinked unlink_each(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    // A name that is already gone counts as unlinked. Other errors end this job and leave the rest
    // of its share in place.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, FetchError>> remove_batch_folder(std::filesystem::path folder) {
  auto list = [folder] { return files_below(folder); };
  auto files = co_await blocking::run_blocking(std::move(list));
  if (!files) co_return std::unexpected(FetchError(std::move(files.error())));
  // Each job holds a share of the list, because its span points into it.
  const auto shared = std::make_shared<const std::vector<std::filesystem::path>>(std::move(*files));
  // 100 files make 3 jobs of 34, 34 and 32; 512 make 8 of 64; fewer than 64 stay in one. With no
  // files per_job is 0, but the loop below does not start.
  const std::size_t jobs = std::clamp<std::size_t>(shared->size() / least_per_job, 1, removal_jobs);
  const std::size_t per_job = (shared->size() + jobs - 1) / jobs;
  std::vector<platform::runtime::JoinHandle<Unlinked>> running;
  for (std::size_t start = 0; start < shared->size(); start += per_job) {
    auto part = [shared, start, per_job] {
      return unlink_each(std::span(*shared).subspan(start, std::min(per_job, shared->size() - start)));
    };
    running.push_back(platform::runtime::spawn_blocking(std::move(part)));
  }
  std::optional<IoError> failed;
  // An unlink error does not end the loop: the other jobs are still awaited and the first error is
  // kept. A job that failed to join raises at once.
  for (auto& job : running) {
    auto joined = co_await job.wait();
    if (!joined) blocking::detail::raise(joined.error());
    if (!*joined && !failed) failed = std::move(joined->error());
  }
  if (failed) co_return std::unexpected(FetchError(std::move(*failed)));
  // The folders left, and anything that appeared meanwhile.
  co_return co_await qb::remove_batch_dir(std::move(folder));
}

// `waiting` is ordered oldest first. With 4, 3 and 2 waiting, 5 coming and room for 10, the total
// of 14 drops to 10 after one folder, so the answer is 1. If `coming` alone exceeds the room, all
// of them must go.
std::size_t folders_to_remove(std::span<const std::uint64_t> waiting, std::uint64_t coming, std::uint64_t room) {
  std::uint64_t held = coming;
  // The sum stops at the largest u64 instead of wrapping to a small total that would seem to fit.
  for (const std::uint64_t bytes : waiting) held = held > ~std::uint64_t{0} - bytes ? ~std::uint64_t{0} : held + bytes;
  std::size_t count = 0;
  for (; count < waiting.size() && held > room; ++count) held -= waiting[count];
  return count;
}

asio::awaitable<std::expected<void, FetchError>> end_batch(const qb::SharedBatch& slot, std::string name) {
  // The slot's lock is released once this returns, so the slow removal does not keep others from
  // the slot.
  auto folder = co_await close_batch(slot, std::move(name));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return co_await remove_batch_folder(std::move(*folder));
}

}  // namespace lumbrel_core::download::fetch

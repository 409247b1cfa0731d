#include "lumbrel-core/download/fetch/batches.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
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

std::string batch_dir_name(const std::vector<manifest::ManifestEntry>& entries, std::uint64_t index,
                           std::uint64_t first) {
  const auto& hash = entries[static_cast<std::size_t>(first)].hash;
  std::string name = "b";
  name.append(std::to_string(index)).append(1, '-').append(base::to_hex(std::span(hash).first(8)));
  return name;
}

std::vector<FileBatch> split_into_batches(const std::vector<manifest::ManifestEntry>& entries,
                                          std::uint64_t byte_limit, std::uint64_t count_limit) {
  std::vector<FileBatch> batches;
  std::uint64_t start = 0;
  std::uint64_t sum = 0;
  const auto close = [&](std::uint64_t end) {
    batches.push_back(FileBatch{batch_dir_name(entries, batches.size(), start), start, end});
  };
  for (std::uint64_t j = 0; j < entries.size(); ++j) {
    const std::uint64_t size = entries[static_cast<std::size_t>(j)].size;
    const std::uint64_t held = j - start;
    const bool joins = held == 0 || (held < count_limit && size <= byte_limit && sum <= byte_limit - size);
    if (!joins) {
      close(j);
      start = j;
      sum = 0;
    }
    sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
  }
  if (start < entries.size()) close(entries.size());
  return batches;
}

asio::awaitable<std::expected<void, FetchError>> clear_leftover_batches(const qb::SharedBatch& slot,
                                                                        std::vector<std::string> keep) {
  auto guard = co_await slot->batch.lock();
  keep.push_back(std::string(qb::first_batch_name));
  keep.push_back(guard->name);
  auto list = [root = slot->root, keep = std::move(keep)]() -> std::expected<std::vector<std::filesystem::path>, IoError> {
    std::vector<std::filesystem::path> leftovers;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!qb::is_batch_name(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
      struct stat st {};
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
  if (!qb::is_batch_name(name)) {
    co_return std::unexpected(FetchError(FetchError::Storage{"not a batch name: " + platform::error::debug_str(name)}));
  }
  auto guard = co_await slot->batch.lock();
  if (guard->name == name) {
    auto shut = co_await quay_blobs::get::store_shutdown(guard->store.client());
    if (!shut) co_return std::unexpected(FetchError(FetchError::Storage{shut.error().message()}));
    auto opened = co_await qb::open_batch_store(slot->root, std::string(qb::first_batch_name));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    guard->name = std::string(qb::first_batch_name);
    guard->store = std::move(*opened);
  }
  // Where the aside name is taken (an earlier removal cut short), the folder
  // is removed under its own name.
  auto aside = [from = slot->root / name, to = slot->root / removed_batch_name(name)] {
    return ::rename(from.c_str(), to.c_str()) == 0 ? to : from;
  };
  co_return co_await blocking::run_blocking(std::move(aside));
}

asio::awaitable<std::expected<void, FetchError>> end_batch(const qb::SharedBatch& slot, std::string name) {
  auto folder = co_await close_batch(slot, std::move(name));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return co_await qb::remove_batch_dir(*folder);
}

}  // namespace lumbrel_core::download::fetch

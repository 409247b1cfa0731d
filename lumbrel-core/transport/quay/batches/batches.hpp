// Fetch batches: the file blob store, in a folder of its own under the
// fetcher's batches folder, that blobs are fetched into now. The first batch
// is "manifest"; the downloading side names the later ones.
//
// The batch sits behind an asynchronous lock that is held only to copy or
// replace it (across the old store's shutdown and the new one's opening in a
// renewal), never while a fetch uses a store handle: a fetch that took the
// handle before a renewal goes on with the old store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lumbrel-core/errors/fetch_error.hpp"
#include "platform/runtime/mutex.hpp"
#include "quay-blobs/store/fs/fs.hpp"

namespace lumbrel_core::transport::quay::batches {

using errors::FetchError;
using quay_blobs::store::fs::FsStore;

inline constexpr std::string_view first_batch_name = "manifest";

struct FetchBatch {
  std::string name;
  FsStore store;
  std::uint64_t generation = 0;  // one more with every store put in its place
};

// The fetcher's root and its current batch, shared by its connections.
struct BatchSlot {
  std::filesystem::path root;
  platform::runtime::Mutex<FetchBatch> batch;
  BatchSlot(std::filesystem::path r, FetchBatch b) : root(std::move(r)), batch(std::move(b)) {}
};
using SharedBatch = std::shared_ptr<BatchSlot>;

// Not empty, ASCII letters, digits and '-' only.
bool is_batch_name(std::string_view name);

// Makes root/name with its missing parents and opens a file blob store
// there (an existing one with its content): "I/O error: " for the folder,
// "local blob storage failed: " for the store.
asio::awaitable<std::expected<FsStore, FetchError>> open_batch_store(std::filesystem::path root, std::string name);

asio::awaitable<FsStore> batch_current_store(const SharedBatch& slot);

// The current batch's store with its folder.
struct CurrentBatch {
  FsStore store;
  std::filesystem::path folder;
  std::uint64_t generation = 0;
};
asio::awaitable<CurrentBatch> batch_current(const SharedBatch& slot);

// Shuts the current store down and opens root/name; the same name succeeds
// at once and changes nothing. The old folder stays on disk.
asio::awaitable<std::expected<void, FetchError>> renew_batch(const SharedBatch& slot, std::string name);

// Removes `path` and all below it on the blocking pool; a missing folder is
// success.
asio::awaitable<std::expected<void, FetchError>> remove_batch_dir(std::filesystem::path path);

}  // namespace lumbrel_core::transport::quay::batches

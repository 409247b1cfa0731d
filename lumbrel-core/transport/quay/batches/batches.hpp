// Fetch batches: the file blob store, in a folder of its own under the
// fetcher's batches folder, that blobs are fetched into now. The first batch
// is "manifest"; the downloading side names the later ones.
//
// The batch sits behind an asynchronous lock that is held only to copy or
// replace it (across the old store's shutdown and the new one's opening in a
// renewal), never while a fetch uses a store handle: a fetch that took the
// handle before a renewal goes on with the old store.
//
// The slot also keeps the removal of ended batches' folders that runs on
// after the fetch phase that moved them aside, so that the phase need not
// wait for their unlinks: the next phase and the fetcher's close wait for it
// instead. One removal is kept at a time; a removal handed over while one is
// kept starts once that one has ended, and one handed over while the slot's
// removals are held back starts once the hold is dropped: a round holds them
// while it still writes, since where the disk discards freed blocks a
// flush waits for the discards of the unlinks before it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lumbrel-core/errors/fetch_error.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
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
  std::mutex removal_mutex;  // held only to take or put the handle
  platform::runtime::JoinHandle<void> removal;  // guarded by removal_mutex
  // Closed once the latest hold is dropped; guarded by removal_mutex.
  std::optional<platform::runtime::watch::Receiver<bool>> hold;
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
// at once and changes nothing. The old folder stays on disk. A store that
// has stopped by itself (its metadata ends on a failed commit, as on a full
// disk) is opened again, with what it held, so that the next round can go on.
asio::awaitable<std::expected<void, FetchError>> renew_batch(const SharedBatch& slot, std::string name);

// Runs `removal` in a task the slot keeps, after the removal kept so far
// has ended. `removal` owns what it uses and reports its own failures (the
// folders it leaves are leftovers for the next clearing); it is never
// aborted by the slot, and dropping the slot lets it run to its end.
void keep_removal(const SharedBatch& slot, asio::awaitable<void> removal);

// Removals handed to the slot while this lives start once it is dropped;
// its holder never waits for one it handed over meanwhile (that wait would
// not end).
class RemovalHold {
 public:
  explicit RemovalHold(platform::runtime::watch::Sender<bool> held) : held_(std::move(held)) {}

 private:
  platform::runtime::watch::Sender<bool> held_;
};
[[nodiscard]] RemovalHold hold_removals(const SharedBatch& slot);

// Waits until the removal the slot keeps has ended (at once when none is
// kept); rethrows what it failed with, and takes one cut short by a shutting
// down runtime as ended. A waiter that is cancelled leaves the removal kept.
asio::awaitable<void> wait_for_removal(const SharedBatch& slot);

// Removes `path` and all below it on the blocking pool; a missing folder is
// success.
asio::awaitable<std::expected<void, FetchError>> remove_batch_dir(std::filesystem::path path);

}  // namespace lumbrel_core::transport::quay::batches

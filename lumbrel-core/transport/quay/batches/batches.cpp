/*
 * Keeps one current blob store per slot and replaces it under the slot's asynchronous lock, while
 * folder removals run beside it in the background. Readers copy the store handle out under that
 * lock, and a renewal ends the old store, opens the next one and raises the generation. Removals
 * form a chain through a single handle guarded by a separate plain mutex: each new task takes over
 * the handle before it and waits for it, then for the hold, before it starts its own work.
 */
#include "lumbrel-core/transport/quay/batches/batches.hpp"

#include <system_error>

#include "platform/fs/remove_tree.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::transport::quay::batches {

using platform::error::IoError;

namespace {

FetchError io_error(const std::error_code& ec) { return FetchError(IoError::from_errno(ec.value())); }

FetchError storage(const platform::error::Error& e) { return FetchError(FetchError::Storage{e.message()}); }
FetchError storage(const quay_blobs::error::AnyError& e) { return storage(e.get()); }

using Removal = platform::runtime::JoinHandle<void>;

constexpr std::string_view log_target = "lumbrel_core::transport::quay::batches";

// False once the store's metadata has stopped: a commit that fails (a full
// disk) ends it, its database closed, and every later call of the store
// fails. Its folder can then be opened again.
asio::awaitable<bool> answers(const FsStore& store) {
  auto synced = co_await quay_blobs::api::blobs_sync_db(store.client());
  co_return synced.has_value();
}

// A removal's end as its waiter sees it: a cut-short one has ended too.
void settle(const std::expected<void, platform::runtime::JoinError>& ended) {
  // Only a real failure is passed on; a removal cut short leaves nothing to rethrow, so the waiter
  // goes on.
  if (!ended && ended.error().is_failure()) ended.error().rethrow();
}

// The arguments are taken by value because the task runs on after keep_removal has returned.
// `removal` is lazy: it does nothing until it is awaited in the last line, which is what makes the
// two waits before it effective.
asio::awaitable<void> after(Removal before, std::optional<platform::runtime::watch::Receiver<bool>> hold,
                            asio::awaitable<void> removal) {
  if (before.valid()) settle(co_await before.wait());
  // Nothing is ever sent: the wait ends when the hold is dropped.
  while (hold) {
    const bool sent = co_await hold->changed();
    if (!sent) break;
  }
  co_await std::move(removal);
}

// Puts a removal whose waiter was cancelled back into the slot.
struct KeptWhileWaiting {
  // A reference, so the caller's slot must outlive the waiting coroutine, including its
  // destruction on cancellation.
  const SharedBatch& slot;
  Removal removal;
  ~KeptWhileWaiting() {
    if (!removal.valid()) return;
    std::lock_guard lock(slot->removal_mutex);
    // Nothing hands a removal over while a phase waits; should one have
    // come meanwhile, this one runs on alone.
    if (!slot->removal.valid()) slot->removal = std::move(removal);
  }
};

}  // namespace

bool is_batch_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // The ranges are spelled out, so the locale plays no part. With '/' and '.' refused, a name
    // such as "../x" fails at its first character and root / name stays directly below root.
    // open_batch_store does not check this itself; renew_batch does so before calling it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<std::expected<FsStore, FetchError>> open_batch_store(std::filesystem::path root, std::string name) {
  auto folder = root / name;
  // Captures a copy, since `folder` is needed again for the load below. A folder that exists
  // already is no error here, which lets a batch be opened again.
  auto make = [folder]() -> std::error_code {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec;
  };
  const std::error_code made = co_await platform::runtime::run_blocking(std::move(make));
  if (made) co_return std::unexpected(io_error(made));
  auto loaded = co_await quay_blobs::store::fs::fs_store_load(folder);
  if (!loaded) co_return std::unexpected(storage(loaded.error()));
  co_return std::move(*loaded);
}

asio::awaitable<FsStore> batch_current_store(const SharedBatch& slot) {
  auto guard = co_await slot->batch.lock();
  co_return guard->store;
}

asio::awaitable<CurrentBatch> batch_current(const SharedBatch& slot) {
  auto guard = co_await slot->batch.lock();
  // All three are read under one lock, so they belong to the same batch. A caller that keeps the
  // generation can tell later whether the store was replaced in between, as fetch_blobs does
  // before it relies on what it learned about missing ranges.
  co_return CurrentBatch{guard->store, slot->root / guard->name, guard->generation};
}

asio::awaitable<std::expected<void, FetchError>> renew_batch(const SharedBatch& slot, std::string name) {
  if (!is_batch_name(name)) co_return std::unexpected(FetchError(FetchError::Storage{"not a batch name: " + name}));
  auto guard = co_await slot->batch.lock();
  if (guard->name == name) {
    const bool alive = co_await answers(guard->store);
    // The generation stays as it is, so what callers learned about this store still holds.
    if (alive) co_return std::expected<void, FetchError>{};
    LOG_WARN(log_target, "a fetch batch's store had stopped; it is opened again", {{"batch", name}});
  } else if (auto shut = co_await quay_blobs::get::store_shutdown(guard->store.client()); !shut) {
    // Ended already (its metadata stopped): nothing is left to shut.
    LOG_WARN(log_target, "a fetch batch's store had stopped", {{"batch", guard->name}, {"error", shut.error().message()}});
  }
  // Opened before anything in the guard changes: on failure the name, store handle and generation
  // stay as they were, and the error goes to the caller.
  auto opened = co_await open_batch_store(slot->root, name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  guard->name = std::move(name);
  guard->store = std::move(*opened);
  // Raised also when the same name was opened again, since that is a new store handle too.
  ++guard->generation;
  co_return std::expected<void, FetchError>{};
}

void keep_removal(const SharedBatch& slot, asio::awaitable<void> removal) {
  std::lock_guard lock(slot->removal_mutex);
  // Taking the old handle and storing the new one happen under one lock, so two callers cannot
  // wait on the same predecessor or lose one. With A kept, B waits for A, and a later C waits for
  // B.
  Removal before = std::move(slot->removal);
  slot->removal = platform::runtime::spawn(after(std::move(before), slot->hold, std::move(removal)));
}

RemovalHold hold_removals(const SharedBatch& slot) {
  auto [held, seen] = platform::runtime::watch::channel<bool>(true);
  std::lock_guard lock(slot->removal_mutex);
  // Replaces the receiver of an earlier hold. Removals handed over before keep the copy they were
  // started with; later ones wait for this hold alone.
  slot->hold = std::move(seen);
  return RemovalHold(std::move(held));
}

asio::awaitable<void> wait_for_removal(const SharedBatch& slot) {
  // Declared outside the block below, so its destructor runs once that lock is released; it takes
  // the same mutex, which is not recursive. The mutex is also not held during the wait.
  KeptWhileWaiting kept{slot, {}};
  {
    std::lock_guard lock(slot->removal_mutex);
    kept.removal = std::move(slot->removal);
  }
  if (!kept.removal.valid()) co_return;
  settle(co_await kept.removal.wait());
}

asio::awaitable<std::expected<void, FetchError>> remove_batch_dir(std::filesystem::path path) {
  auto remove = [path]() -> std::error_code {
    std::error_code ec;
    platform::fs::remove_tree(path, ec);
    return ec;
  };
  auto job = platform::runtime::spawn_blocking(std::move(remove));
  auto done = co_await job.wait();
  // Two layers can fail: here the job itself did not finish, while the next line handles an error
  // code the removal returned.
  if (!done) co_return std::unexpected(FetchError(IoError(platform::error::IoErrorKind::Other, "background task failed")));
  if (*done) co_return std::unexpected(io_error(*done));
  co_return std::expected<void, FetchError>{};
}

}  // namespace lumbrel_core::transport::quay::batches

/*
 * Keeps the blobs of the served version ready by running one loop over four inputs: notices, the
 * end of the running make, a change of the current version, and a tick. Each input updates the one
 * KeeperState, and before every wait start_making picks the next job from it. The state is touched
 * only by the keeper's own coroutine, so it has no lock; blocking work gets copies or moved values
 * and hands back a result. A make carries the manifest hash it started under, and its result is
 * dropped if the keeper holds another version by then.
 */
#include "lumbrel-core/share/files_keeper/keeper.hpp"

#include <atomic>

#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/share/files_keeper/make.hpp"
#include "lumbrel-core/share/files_keeper/version.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "lumbrel-core/share/version/steps.hpp"
#include "lumbrel-core/transport/quay/made_store/install.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_core::share::files_keeper {

namespace {

constexpr std::string_view log_target = "lumbrel_core::share::files_keeper::keeper";
constexpr std::string_view outer_target = "lumbrel_core::share::files_keeper";
// How recently the counters must have been marked for a make to be told that readers are waiting.
constexpr std::chrono::seconds readers_waiting_within{60};

using error::ShareError;
using Current = std::optional<transport::quay::publisher::CurrentManifest>;
using CurrentWatch = platform::runtime::watch::Receiver<Current>;
namespace made_store = transport::quay::made_store;

// All that one run owns. It lives in the frame of files_keeper_run, and the helpers may take it by
// reference because the run awaits each of them before it goes on.
struct Keeper {
  KeeperServing serving;
  std::shared_ptr<store::StateStore> store;
  CofferId coffer;
  std::shared_ptr<const blob::BlobCipher> cipher;
  // Shared with the inputs of a make, which may still be running when this struct is gone.
  std::shared_ptr<std::atomic<bool>> stop;
  KeeperOptions options;
  KeeperState state;
};

// Version and hash are copied at the start: the state may hold another version at the end, and a
// step that threw leaves no outcome to name its blob.
struct Making {
  Bytes32 version{};  // the manifest hash held when it started
  Hash hash;
  platform::runtime::JoinHandle<MakeOutcome> handle;
};

// An empty value or the version already held returns at once, which is what makes calling this on
// each tick cheap. When the read fails, the held version stays as it is, so the next tick finds
// the hashes still different and tries again.
asio::awaitable<void> read_current_version(Keeper& k, Current value) {
  if (!value) co_return;
  if (k.state.has_version && k.state.manifest_hash == value->hash) co_return;
  auto work = [store = k.store, coffer = k.coffer, cache = k.serving.publisher.cache_folder, cipher = k.cipher,
               manifest = value->manifest, hash = value->hash] {
    return keeper_version_files(store, coffer, cache, cipher, manifest, hash);
  };
  auto files = co_await blocking::run_blocking_held(k.options.work, std::move(work));
  if (!files) {
    // Warns once per version hash and logs repeats at debug level; otherwise a version that stays
    // unreadable would add a warning with each tick, every 2 seconds by default.
    if (k.state.unreadable && k.state.unreadable_hash == value->hash) {
      LOG_DEBUG(log_target, "the current version still could not be read", {{"error", files.error()}});
    } else {
      k.state.unreadable = true;
      k.state.unreadable_hash = value->hash;
      LOG_WARN(log_target, "the current version could not be read", {{"error", files.error()}});
    }
    co_return;
  }
  k.state.unreadable = false;
  {
    VersionFiles read = std::move(*files);
    // Has to come before the lines below, which clear the entries and move the layout, manifest
    // and ready set out of `read`.
    files_to_make_ready(k.state, read, k.options.now());
    read.entries = {};  // the keeper took the facts it needs
    transport::ServedVersion served{std::move(read.layout), std::move(read.manifest), std::move(read.ready)};
    made_store::install_served_version(k.serving.publisher, k.serving.notice_sender, k.cipher, std::move(served));
  }
  // The tables of the version replaced, and what reading this one took, are gone.
  auto give_back = [] { pass::give_back_freed_memory(); };
  co_await blocking::run_blocking_held(k.options.work, std::move(give_back));
}

// Lets readers fetch a made blob while the served version is still the one
// the keeper holds.
void mark_blob_ready(const Keeper& k, const Hash& hash, const Bytes32& plaintext_hash, std::uint32_t entry) {
  const auto& publisher = k.serving.publisher;
  // Lock order: the made store's mutex first, then the slot's files_mutex. The slot is reached
  // through the made value, so the outer lock is kept until the end.
  std::lock_guard made_lock(publisher.made_store->mutex);
  const auto& made = publisher.made_store->value;
  if (!made) return;
  transport::ServedVersionSlot& slot = *made_store::made_store_of(*made).served;
  std::lock_guard files(slot.files_mutex);
  // The entry number belongs to the manifest the keeper holds; a slot that serves another manifest
  // must not get it.
  if (!slot.files || slot.files->manifest != k.state.manifest) return;
  // A blob already listed under this hash is left unchanged. The map is filled before the hash is
  // added to the ready ones, so the hash is not announced ahead of its blob.
  slot.files->blobs.try_emplace(hash, transport::ServedBlob{plaintext_hash, entry});
  transport::quay::serving::add_ready_hash(*publisher.serving.state, made->key, hash);
}

// Deletes the rows of the blob's files so the next pass reads them again; the
// blob is not made again under the held version.
asio::awaitable<void> forget_changed_file(Keeper& k, const Hash& hash) {
  // The paths to forget come from the job, so it is looked up before the state is told to forget
  // the blob. A hash without a job under the held version deletes nothing and asks for no pass.
  auto job = make_job_for(k.state, hash);
  if (!job) co_return;
  note_forgotten(k.state, hash);
  auto work = [store = k.store, coffer = k.coffer, paths = std::move(job->paths)] {
    return version::forget_file_records(store, coffer, paths);
  };
  auto forgotten = co_await blocking::run_blocking_held(k.options.work, std::move(work));
  if (!forgotten) LOG_WARN(log_target, "a changed file's record could not be forgotten", {{"error", forgotten.error()}});
  // Asked only after the delete has been awaited, or the pass could still find the old rows. The
  // callback is optional, and calling an empty std::function would throw.
  if (k.options.rescan) k.options.rescan();
}

asio::awaitable<void> take_outcome(Keeper& k, const Making& making,
                                   std::expected<MakeOutcome, platform::runtime::JoinError>& ended) {
  if (!ended) {
    // A step that threw is tried again like a failure.
    LOG_WARN(outer_target, "making a file ready failed", {{"error", ended.error().message()}});
    // No outcome exists here, so the blob is known only from what `making` noted at the start.
    if (k.state.has_version && k.state.manifest_hash == making.version) {
      note_make_failed(k.state, making.hash, k.options.now());
    }
    co_return;
  }
  // A make started under version A that ends while B is held changes neither the state nor the
  // records.
  if (!k.state.has_version || k.state.manifest_hash != making.version) co_return;
  if (auto* failed = std::get_if<make_outcome::Failed>(&*ended)) {
    LOG_DEBUG(log_target, "a file could not be made ready; tried again later", {{"error", failed->error}});
    note_make_failed(k.state, failed->hash, k.options.now());
  } else if (auto* changed = std::get_if<make_outcome::Changed>(&*ended)) {
    co_await forget_changed_file(k, changed->hash);
  } else if (auto* unreadable = std::get_if<make_outcome::Unreadable>(&*ended)) {
    // Its stamp may not have changed: forgotten, the pass reads it again and
    // leaves it out, with its words, while it cannot be read.
    LOG_INFO(log_target, "a shared file could not be read; the folder is read again",
             {{"error", unreadable->error}});
    co_await forget_changed_file(k, unreadable->hash);
  } else {
    auto& made = std::get<make_outcome::Made>(*ended);
    note_made(k.state, made.hash);
    // Read before `rows` moves into the work below. at(0) throws if a make came back without rows.
    const Bytes32 plaintext_hash = made.rows.at(0).plaintext_hash.value_or(Bytes32{});
    auto work = [store = k.store, coffer = k.coffer, rows = std::move(made.rows)] {
      return pass::record_files_step(store, coffer, rows);
    };
    auto recorded = co_await blocking::run_blocking_held(k.options.work, std::move(work));
    if (!recorded) LOG_WARN(log_target, "a file made ready could not be recorded", {{"error", recorded.error()}});
    // Reached even when recording failed: the blob exists, so readers of this version can have it.
    if (k.state.manifest) mark_blob_ready(k, made.hash, plaintext_hash, made.entry);
  }
}

asio::awaitable<void> take_notice(Keeper& k, const KeeperNotice& notice) {
  if (const auto* asked = std::get_if<keeper_notice::Asked>(&notice)) {
    if (!asked->served) note_blob_changed(k.state, asked->hash, k.options.now());
  } else if (const auto* forgotten = std::get_if<keeper_notice::BlobForgotten>(&notice)) {
    // A changed file no longer matches its record and needs a new pass. Without a change the
    // record stays, and only the failure to serve is noted.
    if (forgotten->changed) co_await forget_changed_file(k, forgotten->hash);
    else note_serve_failed(k.state, forgotten->hash, k.options.now());
  }
}

// The first of the keeper's inputs (in an order starting at a random one).
struct Woke {
  // The order must match the arguments of the four-way select in wait_for_input, which casts the
  // index straight to this type: 0 is Notice, 1 Ended, 2 Changed, 3 Tick.
  enum Kind { Notice, Ended, Changed, Tick } kind = Tick;
  std::optional<KeeperNotice> notice;  // none: the channel closed
  std::optional<std::expected<MakeOutcome, platform::runtime::JoinError>> ended;
  bool watch_alive = true;
};

asio::awaitable<Woke> wait_for_input(KeeperNoticeReceiver& notices, std::optional<Making>& making,
                                     CurrentWatch& current, Instant next_tick) {
  namespace rt = platform::runtime;
  Woke woke;
  if (making) {
    auto got = co_await rt::select(rt::on_recv(notices), rt::on_join(making->handle), rt::on_changed(current),
                                   rt::on_deadline(next_tick));
    woke.kind = static_cast<Woke::Kind>(got.index());
    if (got.index() == 0) woke.notice = std::move(std::get<0>(got));
    if (got.index() == 1) woke.ended.emplace(std::move(std::get<1>(got)));
    if (got.index() == 2) woke.watch_alive = std::get<2>(got);
  } else {
    // Without a handle to join the indices shift: 1 is now the watch and 2 the deadline, so the
    // kind is set by hand. The deadline sets nothing and leaves the default, Tick.
    auto got = co_await rt::select(rt::on_recv(notices), rt::on_changed(current), rt::on_deadline(next_tick));
    if (got.index() == 0) {
      woke.kind = Woke::Notice;
      woke.notice = std::move(std::get<0>(got));
    } else if (got.index() == 1) {
      woke.kind = Woke::Changed;
      woke.watch_alive = std::get<1>(got);
    }
  }
  co_return woke;
}

// The value is copied out first: the watch's lock is never held across a wait.
asio::awaitable<void> read_watched(Keeper& k, CurrentWatch& current, bool mark_seen) {
  // After a change the value is marked as seen, or the same change would wake the loop again. A
  // tick only looks, so a change not yet seen still arrives as one.
  Current value = mark_seen ? *current.borrow_and_update() : *current.borrow();
  co_await read_current_version(k, std::move(value));
}

// Does nothing while a make runs, which is what holds the keeper to one at a time.
void start_making(Keeper& k, std::optional<Making>& making) {
  if (making || !k.state.has_version) return;
  auto job = next_make_job(k.state);
  if (!job) return;
  // Copied now, because the job moves into the inputs on the next line.
  const Hash hash = job->hash;
  MakeInputs inputs{std::move(*job), k.state.layout, k.serving.publisher.cache_folder, k.cipher, k.stop,
                    made_store::was_marked_within(*k.serving.counters, readers_waiting_within), k.options.disks};
  auto step = [inputs = std::move(inputs), make = k.options.make, held = k.options.work]() mutable {
    // Moved into a local so that the hold ends when the step returns or throws, not when the
    // closure is destroyed at some later time.
    auto release = std::move(held);
    return make(std::move(inputs));
  };
  auto handle = platform::runtime::Handle::current().spawn_blocking(std::move(step));
  making.emplace(Making{k.state.manifest_hash, hash, std::move(handle)});
}

}  // namespace

asio::awaitable<std::expected<void, ShareError>> files_keeper_run(KeeperServing serving,
                                                                  std::shared_ptr<store::StateStore> store,
                                                                  CofferId coffer_id,
                                                                  platform::crypto::SecretKey32 secret,
                                                                  KeeperOptions options) {
  namespace rt = platform::runtime;
  // The receiver is taken out under the lock and the slot is left empty, so a second run finds
  // nothing and ends with KeeperRunning. The lock is released before the first co_await.
  std::optional<KeeperNoticeReceiver> notices;
  {
    std::lock_guard lock(serving.notices->mutex);
    notices = std::exchange(serving.notices->receiver, std::nullopt);
  }
  if (!notices) co_return std::unexpected(ShareError(ShareError::KeeperRunning{}));
  auto read_row = [store, coffer_id] { return pass::read_coffer_step(store, coffer_id); };
  auto row = co_await blocking::run_blocking(std::move(read_row));
  if (!row) co_return std::unexpected(std::move(row.error()));
  const auto cipher_id = blob::cipher_id_from_byte(row->cipher);
  if (!cipher_id) {
    co_return std::unexpected(ShareError(ShareError::Cipher{blob::BlobFormatError(blob::BlobFormatError::UnknownCipher{row->cipher})}));
  }

  // A caller may have set these to empty functions, replacing the defaults; they are filled in
  // again before anything calls them.
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  if (!options.make) options.make = make_file_blob;
  Keeper k{std::move(serving), std::move(store), coffer_id, blob::make_blob_cipher(*cipher_id, secret),
           std::make_shared<std::atomic<bool>>(false), std::move(options), {}};
  // However the run ends, a drop included, a making still running ends at
  // its next read with "sharing stopped".
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { flag->store(true); }
  } stop_on_exit{k.stop};
  CurrentWatch current = k.serving.publisher.current_manifest->subscribe();
  // Marks the first value as seen, so the loop is woken only by versions published after it.
  Current first = *current.borrow_and_update();
  co_await read_current_version(k, std::move(first));

  // The first tick is due at once.
  rt::Instant next_tick = rt::Clock::now();
  std::optional<Making> making;
  for (;;) {
    start_making(k, making);
    Woke woke = co_await wait_for_input(*notices, making, current, next_tick);
    if (woke.kind == Woke::Notice) {
      if (!woke.notice) break;
      co_await take_notice(k, *woke.notice);
    } else if (woke.kind == Woke::Ended) {
      // Moved out and cleared before the outcome is handled: a finished handle must not be waited
      // on again, and start_making needs the place free.
      Making ended = std::move(*making);
      making.reset();
      co_await take_outcome(k, ended, *woke.ended);
    } else if (woke.kind == Woke::Changed) {
      if (!woke.watch_alive) break;
      co_await read_watched(k, current, true);
    } else {
      // Counted from the previous due time, not from now, so late ticks are caught up. With
      // 2-second ticks, after a wait from 0 to 5 seconds those of 2 and 4 are both due, and the
      // next is at 6.
      next_tick += k.options.tick;
      retry_due_failures(k.state, k.options.now());
      // This is also the retry for a version that could not be read before.
      co_await read_watched(k, current, false);
    }
  }
  // A running blocking step cannot be cancelled from here; it is let go, and the flag set by
  // stop_on_exit tells it to end.
  if (making) making->handle.detach();
  co_return std::expected<void, ShareError>{};
}

}  // namespace lumbrel_core::share::files_keeper

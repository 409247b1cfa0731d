/*
 * Joins two kinds of state: the entries in `running`, each with its lock and task, and the plain
 * maps behind what the window shows. Replacing or removing an entry locks `running`, lets
 * stop_received_task end the old task, and only then touches the entry's lock. The marks for
 * stopped, waiting and ended build a whole status, write it, then emit a change that also
 * schedules a delayed tray refresh. Quitting sets `closing`, which turns later starts away in
 * hold_for_start, and then waits for the tasks up to a limit.
 */
#include "app/receiving/holder/holder.hpp"

#include <stdexcept>

#include "app/receiving/link/received_link.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/received/received.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving::holder {

namespace {

constexpr std::chrono::seconds tray_refresh_delay{1};

// These words must match the ones written into the statuses: any other, such as "starting", keeps
// a coffer out of coffers_receiving_now.
bool is_receiving_word(const std::string& state) { return state == "downloading" || state == "getting_more"; }

}  // namespace

ReceivedStatus cleared_status(std::string state) {
  ReceivedStatus s;
  s.state = std::move(state);
  return s;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would wrap to a huge number when cast to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ReceivedStatus Receivers::status_snapshot(const CofferId& coffer_id) const {
  std::lock_guard lock(statuses_m_);
  auto it = statuses_.find(coffer_id);
  return it == statuses_.end() ? ReceivedStatus{} : it->second;
}

std::vector<CofferId> Receivers::coffers_receiving_now() const {
  std::lock_guard lock(statuses_m_);
  std::vector<CofferId> out;
  for (const auto& [id, status] : statuses_) {
    if (is_receiving_word(status.state)) out.push_back(id);
  }
  return out;
}

bool Receivers::following() const {
  std::lock_guard lock(statuses_m_);
  for (const auto& [id, status] : statuses_) {
    if (state::is_following_state(status.state)) return true;
  }
  return false;
}

state::ReceivedProgress Receivers::progress_of(const CofferId& coffer_id) const {
  std::lock_guard lock(statuses_m_);
  auto it = statuses_.find(coffer_id);
  if (it == statuses_.end()) return {};
  // All three values are copied under one lock, so a done count is never paired with the total of
  // another write.
  return {it->second.state, it->second.done, it->second.total};
}

void Receivers::clear_saved_as(const CofferId& coffer_id) {
  std::lock_guard lock(saved_as_m_);
  // This makes an empty list when there was none, so the coffer then shows up in saved_as_lists
  // with no lines until forget_statuses drops it.
  saved_as_[coffer_id].clear();
}

void Receivers::add_saved_as(const CofferId& coffer_id, SavedAsLine line) {
  std::lock_guard lock(saved_as_m_);
  saved_as_[coffer_id].push_back(std::move(line));
}

std::vector<SavedAsLine> Receivers::saved_as_of(const CofferId& coffer_id) const {
  std::lock_guard lock(saved_as_m_);
  auto it = saved_as_.find(coffer_id);
  return it == saved_as_.end() ? std::vector<SavedAsLine>{} : it->second;
}

std::map<CofferId, std::vector<SavedAsLine>> Receivers::saved_as_lists() const {
  std::lock_guard lock(saved_as_m_);
  return {saved_as_.begin(), saved_as_.end()};
}

void Receivers::keep_manifest(const CofferId& coffer_id, const std::shared_ptr<const Manifest>& manifest) {
  // Null is ignored, so a kept manifest cannot be cleared this way; forget_statuses does that.
  if (!manifest) return;
  std::lock_guard lock(manifests_m_);
  auto& kept = manifests_[coffer_id];
  // Compared by content, not by address: an equal copy is let go and manifest_of goes on answering
  // the same object. A slot just made is null and always takes the new manifest.
  if (kept && *kept == *manifest) return;
  kept = manifest;
}

std::shared_ptr<const Manifest> Receivers::manifest_of(const CofferId& coffer_id) const {
  std::lock_guard lock(manifests_m_);
  auto it = manifests_.find(coffer_id);
  return it == manifests_.end() ? nullptr : it->second;
}

std::optional<PreviewedCoffer> Receivers::previewed_coffer() const {
  std::lock_guard lock(preview_m_);
  return preview_;
}

void Receivers::keep_preview(PreviewedCoffer preview) {
  std::optional<PreviewedCoffer> old;
  {
    std::lock_guard lock(preview_m_);
    old = std::exchange(preview_, std::move(preview));
  }
  // The old pair is dropped outside the lock: it may hold a large manifest.
}

// Each lock is let go before the next is taken, so two plain locks are never held together. A
// reader in between may find the status gone and the manifest still there.
void Receivers::forget_statuses(const CofferId& coffer_id) {
  {
    std::lock_guard lock(statuses_m_);
    statuses_.erase(coffer_id);
  }
  {
    std::lock_guard lock(saved_as_m_);
    saved_as_.erase(coffer_id);
  }
  std::lock_guard lock(manifests_m_);
  manifests_.erase(coffer_id);
}

asio::awaitable<bool> Receivers::insert_if_absent(AppHandle, CofferId coffer_id, std::optional<LockFileGuard> lock) {
  auto map = co_await running.lock();
  // The entry already there stays as it is, task included, and the lock passed in is dropped with
  // this call. receivers_insert would replace the entry instead.
  if (map->contains(coffer_id)) co_return false;
  (*map)[coffer_id] = RunningReceived{std::move(lock), std::nullopt};
  co_return true;
}

void Receivers::mark_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) {
  mark_received_stopped(app, coffer_id, std::move(words));
}

// Only writes the status. It has no app handle and emits nothing, so a caller that wants the
// window to follow must emit the change itself.
void Receivers::mark_paused(const CofferId& coffer_id) {
  write_status(coffer_id, [](ReceivedStatus& s) { s = cleared_status("paused"); });
}

// The qualified name reaches the free function; without it the member would call itself.
void Receivers::emit_received_changed(const AppHandle& app) { holder::emit_received_changed(app); }

asio::awaitable<void> Receivers::stop_all(std::chrono::milliseconds limit) {
  co_await stop_all_receivers(*this, limit);
}

std::expected<state::Ticket, state::AppError> Receivers::load_received_link(const state::KeyStore& keys,
                                                                          const CofferId& coffer_id) {
  return link::load_received_link(keys, coffer_id);
}

std::expected<std::vector<std::pair<std::string, state::AppError>>, state::AppError>
Receivers::forget_received_coffers(state::StateStore& store, const state::KeyStore& keys,
                                   const std::filesystem::path& data_dir) {
  auto failures = lumbrel_core::received::forget_received_coffers(store, keys, data_dir);
  // Failures come at two levels: this one ends the call, while those in the list keep their name
  // and order and only have their error wrapped.
  if (!failures) return std::unexpected(state::AppError(failures.error()));
  std::vector<std::pair<std::string, state::AppError>> unfinished;
  for (auto& [name, error] : *failures) unfinished.emplace_back(std::move(name), state::AppError(std::move(error)));
  return unfinished;
}

Receivers& receivers_of(const AppHandle& app) {
  auto* held = dynamic_cast<Receivers*>(&app.state<state::Receivers>());
  if (held == nullptr) throw std::logic_error("the managed received coffers are not the holder");
  return *held;
}

asio::awaitable<void> stop_received_task(RunningReceived& entry) {
  if (!entry.task) co_return;
  auto task = std::move(*entry.task);
  // Moving the value out leaves the optional engaged, so the reset is what makes the entry read as
  // having no task.
  entry.task.reset();
  task.stop->stop();
  // This wait has no limit, and callers hold `running` meanwhile: a task that ignored its stop, or
  // asked for `running` itself, would block them for good.
  if (task.handle.valid()) (void)co_await task.handle.wait();
}

asio::awaitable<bool> pause_after_failure(Receivers& receivers, std::chrono::nanoseconds wait, ReceiverStop& stop) {
  if (receivers.pause_after_failure) co_return co_await receivers.pause_after_failure(wait, stop);
  co_return co_await lumbrel_core::download::events::receive_pause(wait, stop);
}

asio::awaitable<std::optional<HeldEntry>> hold_for_start(Receivers& receivers, CofferId coffer_id) {
  auto map = co_await receivers.running.lock();
  // Read only once `running` is locked. stop_all_receivers sets the flag before it asks for the
  // same lock, so a start either sees the flag here or holds the map first, and stop_all_receivers
  // then finds the task it left in the entry.
  if (receivers.closing.load()) co_return std::nullopt;
  auto it = map->find(coffer_id);
  if (it == map->end()) co_return std::nullopt;
  co_await stop_received_task(it->second);
  // Only the guard moves, not the map it guards, so `it` stays valid. The pointer may be used as
  // long as the caller keeps the guard.
  co_return HeldEntry{std::move(map), &it->second};
}

asio::awaitable<void> receivers_insert(Receivers& receivers, std::optional<LockFileGuard> lock, CofferId coffer_id) {
  // Held for the whole exchange, so no other start can slip in between the old task's end and the
  // new entry.
  auto map = co_await receivers.running.lock();
  auto it = map->find(coffer_id);
  if (it != map->end()) {
    // The old task must not go on receiving beside the new entry without
    // the lock: it is stopped before its lock is closed.
    co_await stop_received_task(it->second);
    it->second = RunningReceived{std::move(lock), std::nullopt};
  } else {
    map->emplace(coffer_id, RunningReceived{std::move(lock), std::nullopt});
  }
}

asio::awaitable<void> receivers_keep_stopped(Receivers& receivers, std::optional<LockFileGuard> lock,
                                             std::string words, AppHandle app, CofferId coffer_id) {
  co_await receivers_insert(receivers, std::move(lock), coffer_id);
  // Marked after the old task has ended, so a last status written by that task cannot replace
  // "stopped".
  mark_received_stopped(app, coffer_id, std::move(words));
}

asio::awaitable<bool> receivers_contains(Receivers& receivers, CofferId coffer_id) {
  auto map = co_await receivers.running.lock();
  co_return map->contains(coffer_id);
}

asio::awaitable<std::optional<LockFileGuard>> receivers_remove(Receivers& receivers, CofferId coffer_id) {
  auto map = co_await receivers.running.lock();
  std::optional<LockFileGuard> lock;
  auto it = map->find(coffer_id);
  if (it != map->end()) {
    co_await stop_received_task(it->second);
    // Taken out before the erase, which would destroy the lock along with the entry.
    lock = std::move(it->second.lock);
    map->erase(it);
  }
  // Runs without an entry too, since a coffer can have a status and never have run. With an entry,
  // its task has ended by now and cannot write a status back.
  receivers.forget_statuses(coffer_id);
  co_return lock;
}

asio::awaitable<void> stop_all_receivers(Receivers& receivers, std::chrono::milliseconds limit) {
  receivers.closing.store(true);
  auto map = co_await receivers.running.lock();
  std::vector<ReceiverTask> tasks;
  for (auto& [id, entry] : *map) {
    if (entry.task) {
      tasks.push_back(std::move(*entry.task));
      entry.task.reset();
    }
  }
  // All are signalled before the first is awaited, so they wind down side by side within the one
  // deadline.
  for (auto& t : tasks) t.stop->stop();
  const auto now = platform::runtime::Clock::now();
  // Compares the limit with the room left on the clock, because now + limit could overflow. With a
  // clock ending at 1000 and now at 900, the room is 100: a limit of 50 gives 950, one of 150
  // gives 1000.
  const auto deadline =
      limit > std::chrono::duration_cast<std::chrono::milliseconds>(platform::runtime::Clock::time_point::max() - now)
          ? platform::runtime::Clock::time_point::max()
          : now + limit;
  for (auto& t : tasks) {
    if (!t.handle.valid()) continue;
    auto r = co_await platform::runtime::select(platform::runtime::on_join(t.handle),
                                                platform::runtime::on_deadline(deadline));
    // Index 1 is the deadline, which is shared, so the remaining tasks are not awaited either.
    if (r.index() == 1) break;
  }
  // Handles of tasks still running are dropped here: they end by themselves.
}

void emit_received_changed(const AppHandle& app) {
  try {
    app.emit("received-changed", nullptr);
  } catch (...) {
    // The window may be gone; the tray is refreshed all the same.
  }
  auto* receivers = dynamic_cast<Receivers*>(app.try_state<state::Receivers>());
  // The exchange answers the old value: the first change of a burst finds false and schedules the
  // refresh, later ones find true and leave. They do not push the refresh back.
  if (receivers == nullptr || receivers->tray_refresh_pending.exchange(true)) return;
  // The handle and the holder go in as parameters, which are kept in the coroutine's frame;
  // captures would be gone with the lambda when this statement ends.
  app.runtime()
      .spawn([](AppHandle a, Receivers* held) -> asio::awaitable<void> {
        co_await platform::runtime::sleep(tray_refresh_delay);
        // Cleared before the refresh begins, so a change that arrives during it schedules another
        // one and is not lost.
        held->tray_refresh_pending.exchange(false);
        if (auto* st = a.try_state<state::AppState>(); st && st->seams.desktop) {
          co_await st->seams.desktop->refresh_tray(a);
        }
      }(app, receivers))
      .detach();
}

namespace {

void write_mark(const AppHandle& app, const CofferId& coffer_id, ReceivedStatus status) {
  receivers_of(app).write_status(coffer_id, [&](ReceivedStatus& s) { s = std::move(status); });
  // Emitted after write_status has let go of its lock, so a listener that reads the status back
  // finds the new one and does not block.
  emit_received_changed(app);
}

}  // namespace

void mark_received_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) {
  auto s = cleared_status("stopped");
  s.message = std::move(words);
  write_mark(app, coffer_id, std::move(s));
}

void mark_waiting_sender(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms,
                         std::optional<std::string> words) {
  auto s = cleared_status("waiting_sender");
  s.since_ms = since_ms;
  s.message = std::move(words);
  write_mark(app, coffer_id, std::move(s));
}

void mark_wait_ended(const AppHandle& app, const CofferId& coffer_id, std::uint64_t since_ms, std::string words) {
  auto s = cleared_status("wait_ended");
  s.since_ms = since_ms;
  s.message = std::move(words);
  write_mark(app, coffer_id, std::move(s));
}

}  // namespace lumbrel_app::receiving::holder

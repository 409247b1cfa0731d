/*
 * Brings a received coffer from its entry in the holder to a running task. `start_receiver` gets
 * the entry, clears the paused mark if asked, secures the download lock, writes the first status
 * and spawns the task, in that order. A step that fails marks the coffer stopped with a sentence
 * and ends the start there. File locking and the store update block, so both go through
 * `state::blocking`.
 */
#include "app/receiving/start.hpp"

#include <thread>

#include "app/receiving/waiting/waiting.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_app::receiving {

namespace {

constexpr std::chrono::milliseconds lock_retry_after{50};

using LockAnswer = std::expected<LockFileGuard, lumbrel_core::errors::LockError>;

// Attempt 0, a 50 ms sleep, then attempt 1, whose refusal becomes `DownloadInUse`. An error from
// the lock call itself returns at once, without the retry. The sleep blocks its thread.
LockAnswer try_download_lock(const std::filesystem::path& data_dir, const CofferId& coffer_id) {
  const auto path = lumbrel_core::locks::download_lock_path(data_dir, coffer_id);
  for (int attempt = 0;; ++attempt) {
    auto taken = lumbrel_core::locks::try_lock_file(path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    if (attempt == 1) return std::unexpected(lumbrel_core::errors::LockError::DownloadInUse{});
    std::this_thread::sleep_for(lock_retry_after);
  }
}

}  // namespace

asio::awaitable<std::expected<LockFileGuard, std::string>> lock_received_coffer(std::filesystem::path data_dir,
                                                                               CofferId coffer_id) {
  // Named before the await: g++ 12 mishandles a capturing temporary there.
  auto work = [data_dir = std::move(data_dir), coffer_id] { return try_download_lock(data_dir, coffer_id); };
  auto r = co_await state::blocking(std::move(work));
  // The outer failure is the blocking call's own, the inner one the lock's answer.
  if (!r) co_return std::unexpected(words::receive_error_words(r.error()));
  if (!*r) co_return std::unexpected(words::lock_problem_words(r->error()));
  co_return std::move(**r);
}

asio::awaitable<void> start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket, std::filesystem::path folder,
                                     bool resume) {
  auto& receivers = holder::receivers_of(app);
  auto& st = app.state<state::AppState>();
  auto held = co_await holder::hold_for_start(receivers, coffer_id);
  if (!held) co_return;
  auto& entry = *held->entry;

  // Cleared before the lock is tried, so a refused lock still leaves the coffer unpaused in the
  // store.
  if (resume) {
    auto work = [store = st.store, coffer_id] {
      return store->update_joined_coffer(coffer_id, {lumbrel_core::store::JoinedChange::Paused{false}});
    };
    auto cleared = co_await state::blocking(std::move(work));
    std::optional<std::string> words;
    if (!cleared) {
      words = words::receive_error_words(cleared.error());
    } else if (!*cleared) {
      words = words::receive_error_words(state::AppError(cleared->error()));
    }
    if (words) {
      holder::mark_received_stopped(app, coffer_id, std::move(*words));
      co_return;
    }
  }

  // A restart keeps the guard the entry already has: trying the file again would meet this
  // program's own lock and be refused.
  if (!entry.lock) {
    auto lock = co_await lock_received_coffer(st.data_dir, coffer_id);
    if (!lock) {
      holder::mark_received_stopped(app, coffer_id, std::move(lock.error()));
      co_return;
    }
    entry.lock = std::move(*lock);
  }

  // Written before the spawn, or it could overwrite a status the new task has already set.
  receivers.write_status(coffer_id, [](holder::ReceivedStatus& s) { s = holder::cleared_status("starting"); });
  holder::emit_received_changed(app);

  // Task and entry share this signal, so a later start can stop the task through the entry.
  auto stop = std::make_shared<ReceiverStop>();
  auto handle = app.runtime().spawn(run_receiver_task(app, std::move(ticket), std::move(folder), coffer_id, stop));
  entry.task = holder::ReceiverTask{std::move(stop), std::move(handle)};
}

asio::awaitable<void> AppReceivers::start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket,
                                                   std::filesystem::path output_dir) {
  // Qualified, because the bare name would find this member instead of the free function.
  co_await receiving::start_receiver(std::move(app), coffer_id, std::move(ticket), std::move(output_dir), false);
}

asio::awaitable<void> AppReceivers::start_waiting_link(AppHandle app, CofferId coffer_id, Ticket ticket,
                                                       std::uint64_t added_at_ms, std::optional<std::string> message,
                                                       std::chrono::milliseconds delay) {
  co_await waiting::start_waiting_link(std::move(ticket), std::move(message), delay, std::move(app), coffer_id,
                                       added_at_ms);
}

}  // namespace lumbrel_app::receiving

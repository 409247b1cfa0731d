/*
 * Starts the waiting task of a link and, when another program has the coffer's lock, arranges a
 * later try. `start_waiting_link` takes the entry, then the lock, writes the status and spawns
 * `wait_for_sender`, whose stop and handle go into the entry. `retry_waiting_link` leads back to
 * it after a pause.
 */
#include "app/receiving/waiting/waiting.hpp"

#include "app/receiving/start.hpp"
#include "app/state/app_state.hpp"

namespace lumbrel_app::receiving::waiting {

asio::awaitable<void> start_waiting_link(Ticket ticket, std::optional<std::string> message,
                                         std::chrono::milliseconds delay, AppHandle app, CofferId coffer_id,
                                         std::uint64_t added_at_ms) {
  auto& receivers = holder::receivers_of(app);
  auto held = co_await holder::hold_for_start(receivers, coffer_id);
  if (!held) co_return;
  auto& entry = *held->entry;

  // The lock lives in the entry, so one kept from an earlier start is used again.
  if (!entry.lock) {
    auto lock = co_await lock_received_coffer(app.state<state::AppState>().data_dir, coffer_id);
    if (!lock) {
      holder::mark_waiting_sender(app, coffer_id, added_at_ms, std::string(lock_held_words));
      retry_waiting_link(std::move(ticket), coffer_id, added_at_ms, delay, app);
      co_return;
    }
    entry.lock = std::move(*lock);
  }

  // Written before the task is spawned, so it cannot overwrite a status the task writes.
  holder::mark_waiting_sender(app, coffer_id, added_at_ms, std::move(message));
  auto stop = std::make_shared<ReceiverStop>();
  auto handle = app.runtime().spawn(wait_for_sender(app, std::move(ticket), coffer_id, added_at_ms, delay, stop));
  entry.task = holder::ReceiverTask{std::move(stop), std::move(handle)};
}

void retry_waiting_link(Ticket ticket, CofferId coffer_id, std::uint64_t added_at_ms,
                        std::chrono::milliseconds delay, AppHandle app) {
  // The values are passed as parameters, which the coroutine frame keeps. Captures would be gone
  // with the temporary lambda while the coroutine still runs.
  app.runtime()
      .spawn([](Ticket t, CofferId id, std::uint64_t added, std::chrono::milliseconds d,
                AppHandle a) -> asio::awaitable<void> {
        // Nothing stops this wait: a stop of the coffer in the meantime ends
        // at `hold_for_start`, which finds it gone or closing.
        ReceiverStop never;
        if (!co_await holder::pause_after_failure(holder::receivers_of(a), lock_retry_after, never)) co_return;
        // `d` still applies after the 60 s, and the empty message clears the words about the lock.
        co_await start_waiting_link(std::move(t), std::nullopt, d, std::move(a), id, added);
      }(std::move(ticket), coffer_id, added_at_ms, delay, app))
      .detach();
}

}  // namespace lumbrel_app::receiving::waiting

/*
 * Pauses, resumes and forgets a received coffer, keeping its entry in `running`, its row in the
 * store and its shown status in step. Store and secret work goes through `state::blocking`, whose
 * result is flattened to one value or error. Pause keeps the map locked from its lookup to its
 * status write. Forget instead takes the entry out first and carries the download lock along, then
 * puts a stopped entry back if the coffer is still received after a failure.
 */
#include "app/receiving/commands/life.hpp"

#include <utility>

#include "app/keys/keys.hpp"
#include "app/problems/problems.hpp"
#include "app/receiving/choice/choice.hpp"
#include "app/receiving/commands/command_args.hpp"
#include "app/receiving/commands/waiting_link.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/reports/tell_owner.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/words/received_words.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/received/received.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::receiving::commands {

namespace {

using error::AppError;
using platform::shell::Invocation;
using state::AppState;

constexpr std::string_view waiting_target = "lumbrel_app::receiving::waiting";
constexpr std::string_view received_changed_event = "received-changed";

// What a received coffer's row says before a pause stops anything.
enum class RowKind { received, waiting_link, none };

// A joined row wins over a waiting link with the same id. A store that fails gives an error and
// not `none`, so a busy database is never told to the user as a coffer that is not received.
std::expected<RowKind, AppError> row_kind(lumbrel_core::store::StateStore& store, const CofferId& id) {
  auto row = store.get_joined_coffer(id);
  if (!row) return std::unexpected(AppError(row.error()));
  if (*row) return RowKind::received;
  auto links = store.list_waiting_links();
  if (!links) return std::unexpected(AppError(links.error()));
  for (const auto& l : *links) {
    if (l.coffer_id == id) return RowKind::waiting_link;
  }
  return RowKind::none;
}

}  // namespace

asio::awaitable<void> pause_received_command(Invocation inv) {
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  const auto& st = app.state<AppState>();

  // Held across both database steps, so no other command can remove or replace the entry `it`
  // points to. It sits in an optional so that each way out can let it go before the event and the
  // answer.
  std::optional<platform::runtime::MutexGuard<holder::RunningMap>> map(co_await receivers.running.lock());
  auto it = (*map)->find(*id);
  std::optional<std::string> refusal;
  if (it == (*map)->end()) {
    refusal = std::string(not_received_sentence);
  } else {
    // A waiting link has no row to pause: leave its wait as it is rather
    // than end it.
    auto kind_step = [store = st.store, coffer_id = *id] { return row_kind(*store, coffer_id); };
    auto kind = state::flatten(co_await state::blocking(std::move(kind_step)));
    if (!kind) {
      refusal = received_error_words(kind.error());
    } else if (*kind == RowKind::waiting_link) {
      refusal = std::string(waiting_cannot_pause);
    } else if (*kind == RowKind::none) {
      refusal = std::string(not_received_sentence);
    }
  }
  // A refusal emits the event too, so the page can read the list again when it offered a pause for
  // something that is gone.
  if (refusal) {
    map.reset();
    app.emit(received_changed_event, nullptr);
    inv.reject(std::move(*refusal));
    co_return;
  }

  // The task stops before the row is written. If the write then fails, nothing runs and the row
  // does not say paused, so the coffer is marked stopped with the error's words.
  co_await holder::stop_received_task(it->second);
  // The closure runs on the pool and takes its own copies of the store pointer and the id.
  auto pause_step = [store = st.store, coffer_id = *id]() -> std::expected<void, AppError> {
    auto done = store->update_joined_coffer(coffer_id, {lumbrel_core::store::JoinedChange::Paused{true}});
    if (!done) return std::unexpected(AppError(done.error()));
    return {};
  };
  auto paused = state::flatten(co_await state::blocking(std::move(pause_step)));
  if (!paused) {
    auto words = received_error_words(paused.error());
    holder::mark_received_stopped(app, *id, words);
    map.reset();
    app.emit(received_changed_event, nullptr);
    inv.reject(std::move(words));
    co_return;
  }
  // Written while the map is still locked, so the next command to get the lock finds row and
  // status agreeing.
  receivers.write_status(*id, [](holder::ReceivedStatus& s) { s = holder::cleared_status("paused"); });
  map.reset();
  app.emit(received_changed_event, nullptr);
  // Runs by itself, so the pause is answered without waiting for the owner to be told.
  app.runtime().spawn(reports::tell_owner_pause_or_forget(app, *id, reports::Told::paused)).detach();
  inv.resolve(nullptr);
}

asio::awaitable<void> resume_received_command(Invocation inv) {
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  // The map is not kept locked after this check, so the row may go before it is read;
  // `read_restart` is given the same sentence for that case.
  if (!co_await holder::receivers_contains(receivers, *id)) {
    inv.reject(std::string(resume_not_received));
    co_return;
  }
  auto step = [store = app.state<AppState>().store, coffer_id = *id] {
    return choice::read_restart(*store, coffer_id, resume_not_received);
  };
  auto restart = state::flatten(co_await state::blocking(std::move(step)));
  // Nothing has been changed up to here: a paused coffer whose link cannot be read stays paused.
  if (!restart) {
    inv.reject(received_error_words(restart.error()));
    co_return;
  }
  co_await start_receiver(app, *id, std::move(restart->ticket), std::move(restart->folder), true);
  inv.resolve(nullptr);
}

asio::awaitable<void> forget_received_coffer_command(Invocation inv) {
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  const auto& st = app.state<AppState>();

  // Takes the entry out of `running` and hands over the download lock it held, if any. While this
  // command keeps the lock, no other program can start getting the coffer.
  auto lock = co_await holder::receivers_remove(receivers, *id);
  auto waiting_step = [store = st.store, coffer_id = *id]() -> std::expected<bool, AppError> {
    auto links = store->list_waiting_links();
    if (!links) return std::unexpected(AppError(links.error()));
    for (const auto& l : *links) {
      if (l.coffer_id == coffer_id) return true;
    }
    return false;
  };
  auto waiting = state::flatten(co_await state::blocking(std::move(waiting_step)));
  if (!waiting) {
    lock.reset();
    inv.reject(received_error_words(waiting.error()));
    co_return;
  }

  if (*waiting) {
    // The row goes first, because it decides whether the link still waits. Once it is gone the
    // forget has succeeded, and a ticket that cannot be deleted from the secret store is only
    // logged.
    auto forget_link = [store = st.store, coffer_id = *id]() -> std::expected<void, AppError> {
      if (auto gone = store->delete_waiting_link(coffer_id); !gone) return std::unexpected(AppError(gone.error()));
      auto secrets = keys::open_device_secrets(*store);
      std::optional<AppError> left;
      if (!secrets) {
        left = secrets.error();
      } else if (auto deleted = (*secrets)->delete_(lumbrel_core::keys::SecretName::ticket(coffer_id)); !deleted) {
        left = AppError(deleted.error());
      }
      if (left) LOG_WARN(waiting_target, "a forgotten waiting link's ticket was left", {{"error", left->full_text()}});
      return {};
    };
    auto forgotten = state::flatten(co_await state::blocking(std::move(forget_link)));
    if (forgotten) {
      app.emit(received_changed_event, nullptr);
      lock.reset();
      inv.resolve(nullptr);
      co_return;
    }
    auto words = received_error_words(forgotten.error());
    // The lock goes back with the stopped entry, since the waiting row is still there and the user
    // is told to forget it again.
    co_await holder::receivers_keep_stopped(receivers, std::move(lock), std::string(forget_waiting_unfinished), app,
                                            *id);
    app.emit(received_changed_event, nullptr);
    inv.reject(std::move(words));
    co_return;
  }

  // Awaited here, before the step that deletes the coffer's link and keys; a pause lets the same
  // telling run on behind its answer.
  co_await reports::tell_owner_pause_or_forget(app, *id, reports::Told::forgotten);
  // The lock moves into the closure, which is mutable for that reason, and so stays held on the
  // pool for as long as the state is being removed.
  auto forget_step = [store = st.store, data_dir = st.data_dir, coffer_id = *id,
                      held = std::move(lock)]() mutable -> std::expected<void, AppError> {
    // Empty when the entry held no lock or there was no entry. If the lock cannot be taken, the
    // forget ends before it has marked or deleted anything.
    if (!held) {
      auto taken = take_download_lock_twice(data_dir, coffer_id);
      if (!taken) return std::unexpected(AppError(taken.error()));
      held.emplace(std::move(*taken));
    }
    auto secrets = keys::open_device_secrets(*store);
    if (!secrets) return std::unexpected(secrets.error());
    auto done = lumbrel_core::received::forget_received_coffer_state(*store, **secrets, data_dir, coffer_id);
    // Let go on failure as well, which is why `receivers_keep_stopped` below is given no lock.
    held.reset();
    if (!done) return std::unexpected(AppError(done.error()));
    return {};
  };
  auto forgotten = state::flatten(co_await state::blocking(std::move(forget_step)));
  if (forgotten) {
    app.emit(received_changed_event, nullptr);
    inv.resolve(nullptr);
    co_return;
  }
  auto words = received_error_words(forgotten.error());
  // Tells how far a failed forget came: the row still reads as received, it is marked as being
  // forgotten, or neither. A check that itself fails counts as `marked`.
  enum class Left { received, marked, nothing };
  auto check_step = [store = st.store, coffer_id = *id]() -> Left {
    auto row = store->get_joined_coffer(coffer_id);
    if (row && *row) return Left::received;
    if (!row) return Left::marked;  // the check failed: the mark may be there
    auto marked = store->list_forgetting_joined_coffers();
    if (!marked) return Left::marked;
    for (const auto& c : *marked) {
      if (c.coffer_id == coffer_id) return Left::marked;
    }
    return Left::nothing;
  };
  auto left = co_await state::blocking(std::move(check_step));
  const Left what = left ? *left : Left::marked;
  // With the lock held by another program, for example, the row is untouched: the coffer comes
  // back as stopped, its message being `forget_unfinished` followed by the lock's words.
  if (what == Left::received) {
    co_await holder::receivers_keep_stopped(receivers, std::nullopt, std::string(forget_unfinished) + words, app,
                                            *id);
  } else if (what == Left::marked) {
    // A marked coffer gets no entry back, so the message is set as a problem that belongs to no
    // coffer. When nothing is left, as for an unknown id, the rejection alone tells the user.
    problems::set_problem(app, std::nullopt, problems::Failed{std::string(forget_at_next_start) + words});
  }
  app.emit(received_changed_event, nullptr);
  inv.reject(std::move(words));
}

}  // namespace lumbrel_app::receiving::commands

/*
 * Changes, moves or lists the coffers being received here, and starts waiting on a pasted link.
 * Each command decodes its arguments first and stops at the first bad one, then hands its store
 * and disk work to state::blocking as a step that owns what it needs, and answers the invocation
 * at the end. The receivers holder is the shared state: it keeps an entry and its lock per coffer,
 * and a move takes that entry out and has to put one back. The change event goes out before the
 * invocation is answered.
 */
#include <utility>

#include "app/receiving/choice/choice.hpp"
#include "app/receiving/choice/contents.hpp"
#include "app/receiving/commands/command_args.hpp"
#include "app/receiving/commands/life.hpp"
#include "app/receiving/commands/waiting_link.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/receiving/commands/received_list.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/waiting/waiting.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/receiving/words/received_words.hpp"
#include "app/local_network/local_network.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/received/relocate.hpp"
#include "platform/shell/args.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_app::receiving::commands {

namespace {

using error::AppError;
using platform::shell::Invocation;
using state::AppState;

constexpr std::string_view received_changed = "received-changed";
constexpr std::string_view link_not_whole = "This link is not whole. Copy all of it from the message: it is long.";
constexpr std::string_view being_added = "This coffer is being added already.";
constexpr std::string_view not_received_lower = "this is not received here any more";

}  // namespace

asio::awaitable<void> choose_what_to_get_command(Invocation inv) {
  auto left_out = platform::shell::required_arg<std::vector<std::string>>(inv, "leftOut", platform::shell::decode_strings);
  if (!left_out) {
    inv.reject(left_out.error());
    co_return;
  }
  // coffer_id_arg is given the invocation and answers it itself when the id is bad, so the caller
  // only leaves; a second reject here would answer twice.
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  // Checked before the step, so no choice is stored for a coffer the holder does not have.
  if (!co_await holder::receivers_contains(receivers, *id)) {
    inv.reject(std::string(not_received_sentence));
    co_return;
  }
  auto step = [store = app.state<AppState>().store, coffer_id = *id, paths = std::move(*left_out)] {
    return choice::choose_what_to_get_step(*store, coffer_id, paths);
  };
  // state::blocking wraps the step's own result in a second one. flatten joins the two, so one
  // check covers both a step that could not run and a step that failed.
  auto restart = state::flatten(co_await state::blocking(std::move(step)));
  if (!restart) {
    inv.reject(received_error_words(restart.error()));
    co_return;
  }
  // The step may succeed with nothing to restart. Then no receiver is started here, but the change
  // is still announced and the call still succeeds.
  if (*restart) {
    co_await start_receiver(app, *id, std::move((*restart)->ticket), std::move((*restart)->folder), false);
  }
  holder::emit_received_changed(app);
  inv.resolve(nullptr);
}

asio::awaitable<void> received_contents_command(Invocation inv) {
  auto folder = platform::shell::optional_arg<std::string>(inv, "folder", platform::shell::decode_string);
  if (!folder) {
    inv.reject(folder.error());
    co_return;
  }
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  const auto app = inv.app();
  // The manifest is fetched here and moved into the step, so the blocking work never touches the
  // holder.
  auto manifest = holder::receivers_of(app).manifest_of(*id);
  auto step = [store = app.state<AppState>().store, coffer_id = *id, folder = std::move(*folder),
               manifest = std::move(manifest)]() -> std::expected<platform::shell::Json, AppError> {
    // An id that is received nowhere here would list nothing as if it were
    // an empty coffer.
    auto row = store->get_joined_coffer(coffer_id);
    // The row is an optional inside an expected: this test catches a failed read, the next one a
    // read that worked but found no row.
    if (!row) return std::unexpected(AppError(row.error()));
    if (!*row) return std::unexpected(AppError::msg(std::string(not_received_here)));
    return choice::received_contents_step(*store, coffer_id, folder, manifest);
  };
  auto contents = state::flatten(co_await state::blocking(std::move(step)));
  if (!contents) {
    inv.reject(words::receive_error_words(contents.error()));
    co_return;
  }
  inv.resolve(std::move(*contents));
}

asio::awaitable<void> move_received_command(Invocation inv) {
  auto into = platform::shell::required_arg<std::string>(inv, "into", platform::shell::decode_string);
  if (!into) {
    inv.reject(into.error());
    co_return;
  }
  auto id = coffer_id_arg(inv);
  if (!id) co_return;
  auto folder = folder_arg(*into);
  if (!folder) {
    inv.reject(std::string(folder.error()));
    co_return;
  }
  const std::filesystem::path target = std::move(*folder);
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  const auto& st = app.state<AppState>();
  if (!co_await holder::receivers_contains(receivers, *id)) {
    inv.reject(std::string(move_not_received));
    co_return;
  }
  // Read before the receiver is taken out, so a failed read can reject while nothing has changed
  // yet. A missing row counts as not paused. The answer decides after the move whether the coffer
  // is started again.
  auto paused_step = [store = st.store, coffer_id = *id]() -> std::expected<bool, AppError> {
    auto row = store->get_joined_coffer(coffer_id);
    if (!row) return std::unexpected(AppError(row.error()));
    return *row && (*row)->paused;
  };
  auto paused = state::flatten(co_await state::blocking(std::move(paused_step)));
  if (!paused) {
    inv.reject(words::receive_error_words(paused.error()));
    co_return;
  }

  // From here the coffer is out of the holder. Each path below has to put an entry back:
  // receivers_insert when the step gave back a lock, receivers_keep_stopped when it did not.
  auto lock = co_await holder::receivers_remove(receivers, *id);
  // Carries the lock out of the step together with the outcome of the move. A refused move is
  // therefore an ordinary value here, and the lock is not lost with the error.
  struct Moved {
    lumbrel_core::locks::LockFileGuard lock;
    std::expected<std::filesystem::path, std::string> result;
  };
  auto move_step = [store = st.store, data_dir = st.data_dir, coffer_id = *id, target,
                    held = std::move(lock)]() mutable -> std::expected<Moved, AppError> {
    // The holder may have had no lock to give. The step then takes one itself, so the relocation
    // never begins without it; failing to get it ends the step before any file is moved.
    if (!held) {
      auto taken = take_download_lock_twice(data_dir, coffer_id);
      if (!taken) return std::unexpected(AppError(taken.error()));
      held.emplace(std::move(*taken));
    }
    auto moved = lumbrel_core::received::relocate_received_folder(*store, data_dir, coffer_id, target);
    Moved out{std::move(*held), {}};
    if (moved) {
      out.result = std::move(*moved);
    } else {
      // Only the text is kept and the step still succeeds, so the code below can bring the
      // receiver back before the caller is told why the move failed.
      out.result = std::unexpected(moved.error().message());
    }
    return out;
  };
  auto moved = state::flatten(co_await state::blocking(std::move(move_step)));
  // Reached when the step gave back no lock. The words are used twice, so they are copied into the
  // holder's entry first and moved into the rejection last.
  if (!moved) {
    auto words = words::receive_error_words(moved.error());
    co_await holder::receivers_keep_stopped(receivers, std::nullopt, words, app, *id);
    app.emit(received_changed, nullptr);
    inv.reject(std::move(words));
    co_return;
  }
  // The lock goes back whether or not the folder was moved, and before the status is written or a
  // receiver is started for this id.
  co_await holder::receivers_insert(receivers, std::move(moved->lock), *id);
  if (*paused) {
    receivers.write_status(*id, [](holder::ReceivedStatus& s) { s.state = "paused"; });
  } else {
    // Ticket and folder are read from the store again instead of using target, so the restart
    // follows what is stored after the attempt, also when the relocation failed.
    auto read = [store = st.store, coffer_id = *id] {
      return choice::read_restart(*store, coffer_id, not_received_lower);
    };
    auto restart = state::flatten(co_await state::blocking(std::move(read)));
    if (restart) {
      co_await start_receiver(app, *id, std::move(restart->ticket), std::move(restart->folder), false);
    } else {
      // A failed restart does not turn a finished move into an error: the coffer is kept stopped
      // with these words, and the command still answers by the result of the move.
      co_await holder::receivers_keep_stopped(receivers, std::nullopt, words::receive_error_words(restart.error()),
                                              app, *id);
    }
  }
  app.emit(received_changed, nullptr);
  if (!moved->result) {
    inv.reject(std::move(moved->result.error()));
    co_return;
  }
  inv.resolve(nullptr);
}

asio::awaitable<void> wait_for_link_command(Invocation inv) {
  auto text = platform::shell::required_arg<std::string>(inv, "text", platform::shell::decode_string);
  if (!text) {
    inv.reject(text.error());
    co_return;
  }
  // Trimmed first, so a space or line break copied along with the link does not make it count as
  // broken.
  auto ticket = lumbrel_core::ticket::parse_ticket(platform::unicode::trim_white_space(*text));
  if (!ticket) {
    inv.reject(std::string(link_not_whole));
    co_return;
  }
  const auto app = inv.app();
  auto& receivers = holder::receivers_of(app);
  const auto& st = app.state<AppState>();
  const auto id = ticket->coffer_id;
  // Checked before anything is recorded, so pasting the same link twice leaves the first entry and
  // its lock alone.
  if (co_await holder::receivers_contains(receivers, id)) {
    inv.reject(std::string(being_added));
    co_return;
  }
  // Taken once and given to both the record and the waiting task, so the two agree on when the
  // link was added.
  const std::uint64_t added_at_ms = holder::now_ms();
  // The step gets a clone because the ticket itself is still needed afterwards, when the waiting
  // starts.
  auto step = [store = st.store, data_dir = st.data_dir, link = link::clone_ticket(*ticket), added_at_ms] {
    return record_waiting_link(data_dir, *store, link, added_at_ms);
  };
  auto lock = state::flatten(co_await state::blocking(std::move(step)));
  if (!lock) {
    inv.reject(words::receive_error_words(lock.error()));
    co_return;
  }
  co_await local_network::remember_local_network_step(st);
  // The holder takes over the lock that recording the link returned, before the waiting for this
  // id begins.
  co_await holder::receivers_insert(receivers, std::move(*lock), id);
  co_await waiting::start_waiting_link(std::move(*ticket), std::nullopt, std::chrono::seconds(15), app, id,
                                       added_at_ms);
  holder::emit_received_changed(app);
  inv.resolve(coffer_id_to_hex(id));
}

asio::awaitable<void> received_command(Invocation inv) {
  const auto app = inv.app();
  auto list = co_await received_list(app.state<AppState>(), holder::receivers_of(app));
  // The error of received_list is passed on as it is, without going through receive_error_words as
  // the store errors above do.
  if (!list) {
    inv.reject(std::move(list.error()));
    co_return;
  }
  inv.resolve(std::move(*list));
}

}  // namespace lumbrel_app::receiving::commands

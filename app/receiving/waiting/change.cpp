/*
 * Carries out the change from waiting link to received coffer in two blocking steps with the
 * record of the coffer between them. `prepare_waiting_turn` checks and marks the folder,
 * `read_joined_coffer` records it, and `finish_waiting_turn` drops the waiting row and sets the
 * name. All of this runs under `running`; the lock is let go before the receiver, or a new waiting
 * task, is started. A failure is carried as words in `failure`, which decides between those two.
 */
#include "app/receiving/waiting/change.hpp"

#include <algorithm>

#include "app/receiving/marks.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/waiting/waiting.hpp"
#include "app/receiving/words/stop_reason.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/joined/joined.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::receiving::waiting {

namespace {

namespace app_words = lumbrel_app::words;
using error::AppError;
using lumbrel_core::store::StateStore;

constexpr std::chrono::seconds wait_again_after{300};

namespace turn {
// The three ways preparing can end without an error: the store has no waiting row for the coffer,
// the folder is refused (with the words to show), or the folder exists and bears the coffer's
// mark.
struct NotWaiting {};
struct CannotSave { std::string words; };
struct Ready {};
}  // namespace turn
using TurnPreparation = std::variant<turn::NotWaiting, turn::CannotSave, turn::Ready>;

// The row is looked for first and the folder checked before anything is created, so a refused
// folder leaves nothing on disk. A refusal comes back as `CannotSave`, which ends the waiting; an
// error means the link will wait again.
std::expected<TurnPreparation, AppError> prepare_waiting_turn(StateStore& store, const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& folder,
                                                              const CofferId& coffer_id) {
  auto links = store.list_waiting_links();
  if (!links) return std::unexpected(AppError(std::move(links.error())));
  if (std::none_of(links->begin(), links->end(), [&](const auto& l) { return l.coffer_id == coffer_id; })) {
    return turn::NotWaiting{};
  }
  if (auto ok = lumbrel_core::checks::check_receive_folder(store, data_dir, folder, coffer_id); !ok) {
    return turn::CannotSave{app_words::receive_error_words(AppError(std::move(ok.error())))};
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError(platform::error::IoError::from_errno(ec.value())).context(folder.string()));
  if (auto marked = lumbrel_core::download::files::write_received_mark(folder, coffer_id); !marked) {
    return std::unexpected(AppError(std::move(marked.error())));
  }
  return turn::Ready{};
}

std::expected<void, AppError> finish_waiting_turn(StateStore& store, const CofferId& coffer_id,
                                                  const std::string& name) {
  if (auto gone = store.delete_waiting_link(coffer_id); !gone) return std::unexpected(AppError(std::move(gone.error())));
  // A name with characters that are not allowed is skipped, not reported: the turn still succeeds
  // and the recorded coffer's name is left as it was.
  if (lumbrel_core::names::coffer_name_chars_ok(name)) {
    if (auto named = store.update_joined_coffer(coffer_id, {lumbrel_core::store::JoinedChange::Name{name}}); !named) {
      return std::unexpected(AppError(std::move(named.error())));
    }
  }
  return {};
}

}  // namespace

asio::awaitable<void> turn_waiting_into_received(AppHandle app, Ticket ticket, preview::PreviewListing answer,
                                                 CofferId coffer_id, std::uint64_t added_at_ms) {
  auto& receivers = holder::receivers_of(app);
  auto& st = app.state<state::AppState>();
  const auto folder = answer.folder;
  std::optional<std::string> failure;
  {
    // Held to the end of this block only. `start_waiting_link` below takes `running` itself, so
    // awaiting it in here would wait for a lock this task holds.
    auto map = co_await receivers.running.lock();
    // The task is detached, so the coffer may have been removed or the program begun closing since
    // it was spawned; nothing has been touched yet.
    if (receivers.closing.load() || !map->contains(coffer_id)) co_return;

    // Runs on the blocking pool, so the lambda carries its own copies of what it needs.
    auto prepare = [store = st.store, data_dir = st.data_dir, folder, coffer_id] {
      return prepare_waiting_turn(*store, data_dir, folder, coffer_id);
    };
    auto prepared = co_await state::blocking(std::move(prepare));
    bool undo = false;
    // Two layers of result: the outer one is from `state::blocking`, the inner one from the
    // preparing itself.
    if (!prepared || !*prepared) {
      failure = app_words::receive_error_words(!prepared ? prepared.error() : prepared->error());
    } else if (std::holds_alternative<turn::NotWaiting>(**prepared)) {
      // The link is no longer waiting, so there is no status to write and nothing to start.
      co_return;
    } else if (auto* cannot = std::get_if<turn::CannotSave>(&**prepared)) {
      holder::mark_wait_ended(app, coffer_id, added_at_ms,
                              "It cannot be saved in Downloads: " + cannot->words +
                                  " Forget it, then add the link again and choose another place.");
      co_return;
    } else if (auto recorded = co_await lumbrel_core::download::joined::read_joined_coffer(
                   st.store, coffer_id, folder, holder::now_ms(), lumbrel_core::store::CofferKind::App);
               !recorded) {
      failure = stop_reason_words(recorded.error(), status::StopAdvice::TriesByItself);
      // The folder and its mark exist by now, so from this step on a failure hands them to
      // `remove_mark_and_empty_folder`, still under `running`.
      undo = true;
    } else {
      auto finish = [store = st.store, coffer_id, name = answer.name] {
        return finish_waiting_turn(*store, coffer_id, name);
      };
      auto finished = co_await state::blocking(std::move(finish));
      if (!finished || !*finished) {
        failure = app_words::receive_error_words(!finished ? finished.error() : finished->error());
        undo = true;
      }
    }
    if (undo) {
      auto work = [folder, coffer_id] { remove_mark_and_empty_folder(folder, coffer_id); };
      (void)co_await state::blocking(std::move(work));
    }
  }

  if (!failure) {
    co_await start_receiver(app, coffer_id, std::move(ticket), folder, false);
  } else {
    LOG_WARN(change_log_target, "a waiting link did not become a received coffer", {{"why", *failure}});
    std::string message = "It could not start: " + *failure;
    // `failure` may already hold this promise from `stop_reason_words`. The test is on the text
    // itself, so rewording the phrase in one place would make the message say it twice.
    if (failure->find("tries again by itself") == std::string::npos) message += " Lumbrel tries again by itself.";
    co_await start_waiting_link(std::move(ticket), std::move(message), wait_again_after, app, coffer_id, added_at_ms);
  }
  // Reached after a start and after a failed turn; the early returns above skip it.
  holder::emit_received_changed(app);
}

// The ticket and the answer are moved into the coroutine's own parameters, so they outlive the
// caller, which does not wait for the turn.
void spawn_turn(AppHandle app, Ticket ticket, preview::PreviewListing answer, CofferId coffer_id,
                std::uint64_t added_at_ms) {
  app.runtime()
      .spawn(turn_waiting_into_received(app, std::move(ticket), std::move(answer), coffer_id, added_at_ms))
      .detach();
}

}  // namespace lumbrel_app::receiving::waiting

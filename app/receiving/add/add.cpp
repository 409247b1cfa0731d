/*
 * Adds a received coffer in stages: prepare its lock, folder mark and link, record it, save the
 * choice and the name, then start its receiver. The download lock ties the stages together:
 * prepare_received_coffer takes it, the entry in the receivers holds it, and receivers_remove may
 * hand it back for an undo. Which undo runs depends on how far the add came, before or after the
 * coffer was recorded. Blocking work gets its own copies of what it needs and is awaited before
 * the next stage begins.
 */
#include "app/receiving/add/add.hpp"

#include <thread>

#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/link/received_link.hpp"
#include "app/receiving/marks.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/checks/folder_checks.hpp"
#include "lumbrel-core/checks/receive_checks.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/joined/joined.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/keys/self_test.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/names/names.hpp"
#include "lumbrel-core/received/received.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/log/log.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_app::receiving::add {

namespace {

namespace app_words = lumbrel_app::words;
using error::AppError;
using holder::CofferId;
using holder::LockFileGuard;
using lumbrel_core::store::StateStore;
using lumbrel_core::ticket::Ticket;

constexpr std::chrono::milliseconds lock_retry_after{50};

// The coffer's download lock, with one retry 50 ms later when another
// holder has it; none when it is still held elsewhere.
std::expected<std::optional<LockFileGuard>, AppError> take_lock(const std::filesystem::path& data_dir,
                                                                const CofferId& coffer_id) {
  const auto path = lumbrel_core::locks::download_lock_path(data_dir, coffer_id);
  for (int attempt = 0;; ++attempt) {
    // Two layers: an error means the lock file could not be tried at all, an empty optional that
    // another holder has it.
    auto taken = lumbrel_core::locks::try_lock_file(path);
    if (!taken) return std::unexpected(AppError(std::move(taken.error())));
    // The second try, attempt 1, is returned whatever it found, so there are at most two tries and
    // one sleep. The sleep blocks its thread, so this belongs on the blocking pool.
    if (*taken || attempt == 1) return std::move(*taken);
    std::this_thread::sleep_for(lock_retry_after);
  }
}

// Saves the link as the last of four steps: open the secret store, test it, set the device up,
// save. Each failure returns at once, so a store that does not work is noticed before the link is
// written.
std::expected<void, AppError> with_secret_store(StateStore& store, const std::filesystem::path& data_dir,
                                                const Ticket& ticket) {
  auto keys = keys::open_device_secrets(store);
  if (!keys) return std::unexpected(keys.error());
  if (auto tested = lumbrel_core::keys::self_test_key_store(**keys); !tested) {
    return std::unexpected(AppError(std::move(tested.error())));
  }
  if (auto set_up = keys::ensure_device_set_up(store, data_dir); !set_up) return std::unexpected(set_up.error());
  return link::save_received_link(**keys, ticket);
}

// The checks that can refuse the add come before create_directories, so a refusal leaves no new
// folder behind. The lock is taken before the folder check and held to the end; on success it goes
// to the caller, on a later failure the guard gives it up on return.
std::expected<LockFileGuard, AppError> prepare_received_coffer(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& folder,
                                                               const Ticket& ticket, StateStore& store) {
  const auto& coffer_id = ticket.coffer_id;
  if (auto ok = lumbrel_core::checks::check_not_own_coffer(store, coffer_id, false); !ok) {
    return std::unexpected(AppError(std::move(ok.error())));
  }
  auto lock = take_lock(data_dir, coffer_id);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(AppError::msg(std::string(lock_elsewhere)));
  if (auto ok = lumbrel_core::checks::check_receive_folder(store, data_dir, folder, coffer_id); !ok) {
    return std::unexpected(AppError(std::move(ok.error())));
  }
  std::error_code ec;
  // A folder that is already there is no error here, so receiving into an existing one works.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError(platform::error::IoError::from_errno(ec.value())).context(folder.string()));
  if (auto marked = lumbrel_core::download::files::write_received_mark(folder, coffer_id); !marked) {
    return std::unexpected(AppError(std::move(marked.error())));
  }
  if (auto saved = with_secret_store(store, data_dir, ticket); !saved) {
    // The lock is still held here, so the mark taken away is the one written above and not another
    // adder's.
    remove_mark_and_empty_folder(folder, coffer_id);
    return std::unexpected(saved.error());
  }
  // The two stars open the expected and then the optional; both were checked above.
  return std::move(**lock);
}

// Undoes an add whose recording failed: the mark, the folder if it is empty, and the saved link.
// The coffer's records are left alone, as a row found there may belong to an earlier add that is
// still being forgotten. The caller must hold the coffer's lock.
std::expected<void, AppError> undo_prepared_coffer(const std::filesystem::path& folder, StateStore& store,
                                                   const CofferId& coffer_id) {
  remove_mark_and_empty_folder(folder, coffer_id);
  auto keys = keys::open_device_secrets(store);
  if (!keys) return std::unexpected(keys.error());
  if (auto gone = (*keys)->delete_(lumbrel_core::keys::SecretName::ticket(coffer_id)); !gone) {
    return std::unexpected(AppError(std::move(gone.error())));
  }
  return {};
}

// Undoes an add that was already recorded, so the coffer's stored state must go as well as its
// mark and folder. The folder is dealt with first and is therefore cleared even when the secret
// store cannot be opened. The caller must hold the coffer's lock.
std::expected<void, AppError> undo_added_coffer(const std::filesystem::path& folder,
                                                const std::filesystem::path& data_dir, StateStore& store,
                                                const CofferId& coffer_id) {
  remove_mark_and_empty_folder(folder, coffer_id);
  auto keys = keys::open_device_secrets(store);
  if (!keys) return std::unexpected(keys.error());
  if (auto forgot = lumbrel_core::received::forget_received_coffer_state(store, **keys, data_dir, coffer_id);
      !forgot) {
    return std::unexpected(AppError(std::move(forgot.error())));
  }
  return {};
}

// The lock the placeholder handed back; when none came back (the
// placeholder was taken out meanwhile) it is taken again, or none when
// another holder has it.
asio::awaitable<std::expected<std::optional<LockFileGuard>, AppError>> lock_for_undo(
    std::optional<LockFileGuard> returned, std::filesystem::path data_dir, CofferId coffer_id) {
  if (returned) co_return std::move(returned);
  auto work = [data_dir = std::move(data_dir), coffer_id] { return take_lock(data_dir, coffer_id); };
  // flatten joins the pool's own failure and the failure of the work into one expected.
  co_return state::flatten(co_await state::blocking(std::move(work)));
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> add_received_coffer(
    holder::AppHandle app, std::string text, std::filesystem::path folder, std::string name,
    std::vector<std::string> left_out, state::AppState& state, holder::Receivers& receivers) {
  // A pasted link often brings spaces or line ends with it, which must not make it count as
  // broken.
  auto parsed = lumbrel_core::ticket::parse_ticket(platform::unicode::trim_white_space(text));
  if (!parsed) co_return std::unexpected(std::string(link_not_whole));
  Ticket ticket = std::move(*parsed);
  // Copied out now because ticket is moved away when the receiver is started, and the id is still
  // needed after that.
  const CofferId coffer_id = ticket.coffer_id;
  // Catches a coffer that is already among the receivers before any file is touched. An add that
  // is still preparing is not listed there yet; the download lock stops that one.
  if (co_await holder::receivers_contains(receivers, coffer_id)) co_return std::unexpected(std::string(being_added));

  // Captured by value because the work runs on another thread. The ticket is cloned since the
  // original is needed to start the receiver.
  auto prepare = [data_dir = state.data_dir, folder, ticket = link::clone_ticket(ticket), store = state.store] {
    return prepare_received_coffer(data_dir, folder, ticket, *store);
  };
  auto prepared = state::flatten(co_await state::blocking(std::move(prepare)));
  if (!prepared) co_return std::unexpected(app_words::receive_error_words(prepared.error()));

  co_await local_network::remember_local_network_step(state);
  // From here the receivers hold the lock, and a second add of this coffer is answered with
  // being_added.
  co_await holder::receivers_insert(receivers, std::move(*prepared), coffer_id);

  auto recorded = co_await lumbrel_core::download::joined::read_joined_coffer(
      state.store, coffer_id, folder, holder::now_ms(), lumbrel_core::store::CofferKind::App);
  if (!recorded) {
    // Taking the placeholder out comes first, because it may hand back the lock that the undo
    // needs.
    auto returned = co_await holder::receivers_remove(receivers, coffer_id);
    LOG_WARN(log_target, "a received coffer could not be recorded", {{"error", recorded.error().message()}});
    const bool forgetting = recorded.error().get_if<lumbrel_core::errors::DownloadError::AppForgetting>() != nullptr;
    // The undo runs under the coffer's lock, so it cannot undo another
    // adder's mark, link or records; without the lock it does not run.
    auto lock = co_await lock_for_undo(std::move(returned), state.data_dir, coffer_id);
    if (lock && *lock) {
      // The outcome of this undo is dropped: the window is told why the add failed, not how the
      // clearing up went.
      auto undo = [folder, store = state.store, coffer_id] { return undo_prepared_coffer(folder, *store, coffer_id); };
      (void)co_await state::blocking(std::move(undo));
    }
    co_return std::unexpected(std::string(forgetting ? still_forgotten : not_added));
  }

  if (!left_out.empty()) {
    // Saved before the receiver starts, which would otherwise get what the user left out. That is
    // why a failure here ends the add, while a failure to save the name does not.
    auto save = [left_out, store = state.store, coffer_id] { return store->set_left_out(coffer_id, left_out); };
    auto saved = co_await state::blocking(std::move(save));
    // The first test is for a failure of the pool, the second for a refusal by the store.
    if (!saved || !*saved) {
      auto returned = co_await holder::receivers_remove(receivers, coffer_id);
      auto lock = co_await lock_for_undo(std::move(returned), state.data_dir, coffer_id);
      // Starts as a failure, which stands when another holder has the lock; the two branches below
      // replace it when taking the lock failed or the undo ran.
      std::expected<void, AppError> undone = std::unexpected(AppError::msg("the coffer's lock could not be taken"));
      if (!lock) {
        undone = std::unexpected(lock.error());
      } else if (*lock) {
        auto undo = [folder, data_dir = state.data_dir, store = state.store, coffer_id] {
          return undo_added_coffer(folder, data_dir, *store, coffer_id);
        };
        auto r = co_await state::blocking(std::move(undo));
        undone = r ? std::move(*r) : std::unexpected(r.error());
      }
      lock = std::optional<LockFileGuard>{};  // released once the undo ended
      std::string sentence(choice_not_saved);
      if (!undone) {
        LOG_WARN(log_target, "a coffer whose choice could not be kept, half undone",
                 {{"why", app_words::receive_error_words(undone.error())}});
        auto check = [store = state.store, coffer_id] { return store->get_joined_coffer(coffer_id); };
        auto row = co_await state::blocking(std::move(check));
        // Only a read that worked and found no row proves the coffer gone. A failed read counts as
        // still there, so the user is told how to forget it rather than that it was not added.
        const bool still_there = !row || !*row || **row;
        if (still_there) {
          sentence = std::string(choice_half_undone);
          // The coffer stays listed without a lock and without a run, showing the sentence that
          // says what to do.
          co_await holder::receivers_keep_stopped(receivers, std::nullopt, sentence, app, coffer_id);
        }
      }
      // Sent whether or not the undo was complete, since the coffer was listed for a while and may
      // still be.
      holder::emit_received_changed(app);
      co_return std::unexpected(sentence);
    }
  }

  // A name that breaks the rules is passed over without an error, and one that cannot be saved is
  // only logged; the coffer is received either way.
  if (lumbrel_core::names::coffer_name_chars_ok(name)) {
    auto save = [name, store = state.store, coffer_id] {
      return store->update_joined_coffer(coffer_id, {lumbrel_core::store::JoinedChange::Name{name}});
    };
    auto saved = co_await state::blocking(std::move(save));
    if (!saved || !*saved) {
      const std::string why = !saved ? saved.error().full_text() : saved->error().message();
      LOG_WARN(log_target, "a received coffer's name waits for its first round", {{"error", why}});
    }
  }

  // ticket is moved from here on, so the answer below is built from the copied id.
  co_await start_receiver(app, coffer_id, std::move(ticket), folder, false);
  co_return receiving::coffer_id_to_hex(coffer_id);
}

}  // namespace lumbrel_app::receiving::add

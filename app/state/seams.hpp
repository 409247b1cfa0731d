// What start-up and dispatch call of the subsystems that serve, receive and
// sit on the desktop (tray, drive letters, login entry, upkeep). Each is a
// small interface; the program starts with implementations that do nothing
// (default_seams.hpp) until those subsystems fill them, and tests use fakes.
//
// Threading: every operation may be called from any task; the blocking ones
// (marked) run on the pool for blocking work, never on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/error/app_error.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/reader_activity.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::state {

using error::AppError;
using lumbrel_core::base::CofferId;
using lumbrel_core::keys::KeyStore;
using lumbrel_core::locks::LockFileGuard;
using lumbrel_core::store::OwnedCoffer;
using lumbrel_core::store::StateStore;
using lumbrel_core::ticket::Ticket;
using platform::shell::AppHandle;

// A running coffer's serving, as the sharing map keeps it.
class RunningSharing {
 public:
  virtual ~RunningSharing() = default;
  // Sends the stop signal and returns once the serving's folder task ended.
  virtual asio::awaitable<void> stop() = 0;
  // The coffer's reader activity now, copied under its lock (all zero and
  // false before the first is published).
  virtual lumbrel_core::transport::ReaderActivity activity() const = 0;
  // The coffer's link text, when it has one.
  virtual std::optional<std::string> link() const = 0;
  // No gateway answered and every address of this computer is a private one.
  virtual bool unreachable_outside() const { return false; }
  // Tells the serving task that the coffer's linked entries changed; does
  // nothing once the task has ended.
  virtual void notify() {}
};

// Serving owned coffers.
class Serving {
 public:
  virtual ~Serving() = default;
  virtual asio::awaitable<std::expected<std::shared_ptr<RunningSharing>, AppError>> serve_coffer(
      AppHandle app, std::filesystem::path data_dir, std::shared_ptr<StateStore> store, CofferId coffer_id) = 0;
};

enum class LoginDecision { write, leave, remove };

// The tray, the desktop's folders and entries, the refresh loop.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Puts the tray icon "main" up; the set-up step fails with its error.
  virtual std::expected<void, std::string> put_up_tray(const AppHandle& app) = 0;
  virtual asio::awaitable<void> refresh_tray(AppHandle app) = 0;
  // The tray picture alone, after a change of the serving side's activity.
  virtual asio::awaitable<void> show_tray_activity(AppHandle app) = 0;
  // Runs until the process ends.
  virtual asio::awaitable<void> refresh_loop(AppHandle app) = 0;
  // Blocking: what earlier runs left behind; sentences for the window.
  virtual std::expected<std::vector<std::string>, AppError> start_up_upkeep(const AppHandle& app) = 0;
  // Blocking: gives an own folder its drive letter; answers its path.
  virtual std::expected<std::filesystem::path, AppError> mount_coffer_drive(const OwnedCoffer& coffer) = 0;
  // Blocking: the letters the folder is mapped under now.
  virtual std::vector<char> read_drive_marker(const std::filesystem::path& folder) = 0;
  // Blocking: takes a removed coffer's letter and entries away.
  virtual std::expected<void, std::string> remove_coffer_drive(const OwnedCoffer& coffer) = 0;
  // Blocking: takes the file manager's entry registered for `coffer_id` away.
  virtual std::expected<void, std::string> remove_pane_entry(const CofferId& /*coffer_id*/) { return {}; }
  // Blocking: the program's path for the login entry, or none.
  virtual std::optional<std::filesystem::path> login_command_line() = 0;
  // Blocking.
  virtual std::expected<void, AppError> write_login_entry(LoginDecision decision,
                                                          const std::filesystem::path& program) = 0;
};

// A received coffer's state word that counts as being followed: not empty
// and none of "paused", "stopped" and "wait_ended".
inline bool is_following_state(std::string_view word) {
  return !word.empty() && word != "paused" && word != "stopped" && word != "wait_ended";
}

struct ReceivedProgress {
  std::string state;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The received coffers: the third shared state of the shell.
class Receivers {
 public:
  virtual ~Receivers() = default;
  // Registers the coffer with its lock (or none) and no task, unless it has
  // an entry already; answers whether it registered it.
  virtual asio::awaitable<bool> insert_if_absent(AppHandle app, CofferId coffer_id,
                                                 std::optional<LockFileGuard> lock) = 0;
  virtual asio::awaitable<void> start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket,
                                               std::filesystem::path output_dir) = 0;
  virtual asio::awaitable<void> start_waiting_link(AppHandle app, CofferId coffer_id, Ticket ticket,
                                                   std::uint64_t added_at_ms, std::optional<std::string> message,
                                                   std::chrono::milliseconds delay) = 0;
  // Status "stopped" with `words`, then "received-changed".
  virtual void mark_stopped(const AppHandle& app, const CofferId& coffer_id, std::string words) = 0;
  // Status "paused", no message, no event.
  virtual void mark_paused(const CofferId& coffer_id) = 0;
  virtual void emit_received_changed(const AppHandle& app) = 0;
  // The received coffers downloading now ("downloading" or "getting_more").
  virtual std::vector<CofferId> coffers_receiving_now() const { return {}; }
  // Whether a received coffer is being followed: a status whose state word
  // `is_following_state`.
  virtual bool following() const { return false; }
  // The coffer's state word and progress as the tray shows them; an empty
  // word when it has no status.
  virtual ReceivedProgress progress_of(const CofferId&) const { return {}; }
  // Takes every running received coffer out, asks each to stop and waits
  // for them at most `limit` after it began.
  virtual asio::awaitable<void> stop_all(std::chrono::milliseconds limit) = 0;
  // Blocking: the coffer's saved link.
  virtual std::expected<Ticket, AppError> load_received_link(const KeyStore& keys, const CofferId& coffer_id) = 0;
  // Blocking: forgets the received coffers marked as being forgotten; the
  // (name, error) of those that could not be finished.
  virtual std::expected<std::vector<std::pair<std::string, AppError>>, AppError> forget_received_coffers(
      StateStore& store, const KeyStore& keys, const std::filesystem::path& data_dir) = 0;
};

}  // namespace lumbrel_app::state

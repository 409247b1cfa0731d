// AppState: what the program keeps for the whole run (the data folder, the
// state database, the disk registry, the local-network watch, the sharing
// map and its flags), and the accessors through which commands and tasks read
// and change owned coffers.
//
// Threading: shared by reference between the main thread and every task.
// `sharing` is an asynchronous lock, held only to read or change the map;
// the database's lock is always the innermost. The flags are atomic.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/seams.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/watch.hpp"

namespace lumbrel_app::state {

// A coffer's entry in the sharing map; no entry reads as off.
struct Starting {};
struct Running {
  std::shared_ptr<RunningSharing> sharing;
};
struct FailedToStart {
  std::string words;
};
struct Busy {
  std::string what;
};
using SharingEntry = std::variant<Starting, Running, FailedToStart, Busy>;
using SharingMap = std::unordered_map<CofferId, SharingEntry>;

// The word the page shows a coffer's sharing by: "off" for no entry, else
// "starting", "on", "failed" or "busy".
std::string_view sharing_word(const SharingEntry* entry);
// The coffer's entry in `map`, or null.
const SharingEntry* sharing_entry(const SharingMap& map, const CofferId& coffer_id);

// The serving, desktop and receiving sides this run talks to.
struct Seams {
  std::shared_ptr<Serving> serving;
  std::shared_ptr<Desktop> desktop;
};

struct AppState {
  AppState(std::filesystem::path data_dir_, std::shared_ptr<StateStore> store_,
           std::shared_ptr<lumbrel_core::disk::DiskRegistry> disks_, bool keys_protected_, Seams seams_);

  const std::filesystem::path data_dir;
  const std::shared_ptr<StateStore> store;
  const std::shared_ptr<lumbrel_core::disk::DiskRegistry> disks;
  // True: network work may begin. True from the start on this system.
  platform::runtime::watch::Sender<bool> local_network;
  platform::runtime::Mutex<SharingMap> sharing;
  const bool keys_protected;
  std::atomic<bool> network_step_seen{false};
  std::atomic<bool> keys_move_held{false};
  const Seams seams;

  // The application's problem that unfinished changes set last, so that it
  // is cleared once nothing is left unfinished.
  std::mutex waiting_problem_m;
  std::optional<std::string> waiting_problem;

  // Held by a removal of this program around its hold of the coffer's share
  // lock, and by the retry of half-done removals: a share lock that the
  // retry finds held is then held by another program.
  std::mutex removing_here;
};

// Set once by the quit command, read by the exit path and the windows.
inline std::atomic<bool> quitting{false};
inline std::atomic<bool> exit_allowed{false};

// Runs blocking `work` on the pool and awaits it; a closure that panicked or
// was cancelled gives "background task failed".
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&&>, AppError>> blocking(F work) {
  using R = std::invoke_result_t<F&&>;
  const auto runtime = platform::runtime::Handle::of(co_await asio::this_coro::executor);
  auto job = runtime.spawn_blocking(std::move(work));
  try {
    auto outcome = co_await job.wait();
    if (!outcome) co_return std::unexpected(AppError::msg("background task failed"));
    if constexpr (std::is_void_v<R>) {
      co_return std::expected<R, AppError>{};
    } else {
      co_return std::expected<R, AppError>(std::move(*outcome));
    }
  } catch (...) {
    co_return std::unexpected(AppError::msg("background task failed"));
  }
}

// A blocking step's outcome with the failure to finish and the step's own
// error as one.
template <class T>
std::expected<T, AppError> flatten(std::expected<std::expected<T, AppError>, AppError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

inline constexpr std::string_view not_on_device = "that coffer is not on this device any more";

// The owned coffers of kind "app" not being removed, in the store's order.
std::expected<std::vector<OwnedCoffer>, AppError> filter_owned_coffers(StateStore& store);
asio::awaitable<std::expected<std::vector<OwnedCoffer>, AppError>> load_owned_coffers(const AppState& app);
asio::awaitable<std::expected<OwnedCoffer, AppError>> with_owned_coffer(const AppState& app, CofferId coffer_id);
// Reads the coffer's row and runs `work(row)` with it, both on the pool for
// blocking work; `work` answers std::expected<T, AppError>. The refusals are
// those of `with_owned_coffer`.
template <class F>
auto with_owned_coffer(const AppState& app, CofferId coffer_id, F work)
    -> asio::awaitable<std::invoke_result_t<F&, OwnedCoffer&>> {
  using R = std::invoke_result_t<F&, OwnedCoffer&>;
  auto step = [store = app.store, coffer_id, work = std::move(work)]() mutable -> R {
    auto row = store->get_owned_coffer(coffer_id);
    if (!row) return std::unexpected(AppError(row.error()));
    if (!*row || (*row)->kind != lumbrel_core::store::CofferKind::App) {
      return std::unexpected(AppError::msg(std::string(not_on_device)));
    }
    return work(**row);
  };
  co_return flatten(co_await blocking(std::move(step)));
}

// Reads the settings, lets `change` alter them and writes them back. Blocking:
// run it on the pool.
std::expected<void, AppError> change_settings(StateStore& store,
                                              const std::function<void(lumbrel_core::store::Settings&)>& change);

asio::awaitable<std::expected<void, AppError>> set_sharing_wanted(const AppState& app, CofferId coffer_id,
                                                                 bool wanted);

}  // namespace lumbrel_app::state

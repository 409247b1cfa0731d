/*
 * Records a coffer whose sender is away. Refusals about the coffer itself come first, then the
 * download lock, and only after these the key store is opened and the device record, the link and
 * the row are written. A refusal over the coffer or its lock therefore leaves no trace, and on
 * success the lock passes to the caller still held.
 */
#include "app/receiving/commands/waiting_link.hpp"

#include <chrono>
#include <thread>

#include "app/keys/keys.hpp"
#include "app/receiving/link/received_link.hpp"
#include "lumbrel-core/checks/receive_checks.hpp"
#include "lumbrel-core/keys/secret_name.hpp"
#include "lumbrel-core/keys/self_test.hpp"

namespace lumbrel_app::receiving::commands {

using error::AppError;
using lumbrel_core::errors::LockError;

std::expected<lumbrel_core::locks::LockFileGuard, LockError> take_download_lock_twice(
    const std::filesystem::path& data_dir, const lumbrel_core::base::CofferId& coffer_id) {
  auto lock = lumbrel_core::locks::take_download_lock(data_dir, coffer_id);
  if (lock || !lock.error().is<LockError::DownloadInUse>()) return lock;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second answer is final: a lock still busy comes back as DownloadInUse, which
  // record_waiting_link turns into its own words.
  return lumbrel_core::locks::take_download_lock(data_dir, coffer_id);
}

std::expected<lumbrel_core::locks::LockFileGuard, AppError> record_waiting_link(
    const std::filesystem::path& data_dir, lumbrel_core::store::StateStore& store,
    const lumbrel_core::ticket::Ticket& ticket, std::uint64_t added_at_ms) {
  const auto& id = ticket.coffer_id;
  if (auto ok = lumbrel_core::checks::check_not_own_coffer(store, id, false); !ok) {
    return std::unexpected(AppError(ok.error()));
  }
  auto row = store.get_joined_coffer(id);
  if (!row) return std::unexpected(AppError(row.error()));
  if (*row) return std::unexpected(AppError::msg(std::string(received_with_command_line)));

  auto lock = take_download_lock_twice(data_dir, id);
  if (!lock) {
    if (lock.error().is<LockError::DownloadInUse>()) {
      return std::unexpected(AppError::msg(std::string(lock_held_try_again)));
    }
    return std::unexpected(AppError(lock.error()));
  }
  // From here on a failure drops the lock as it returns.
  auto secrets = keys::open_device_secrets(store);
  if (!secrets) return std::unexpected(secrets.error());
  // Tested before the device record and the link are written, so a key store that fails here
  // leaves neither behind.
  if (auto tested = lumbrel_core::keys::self_test_key_store(**secrets); !tested) {
    return std::unexpected(AppError(tested.error()));
  }
  if (auto set_up = keys::ensure_device_set_up(store, data_dir); !set_up) return std::unexpected(set_up.error());
  // The link goes in before its row, so no row is added for a link that failed to save. When the
  // row fails, the link is deleted again and the row's error is the one reported, whatever the
  // delete answers.
  if (auto kept = link::save_received_link(**secrets, ticket); !kept) return std::unexpected(kept.error());
  if (auto added = store.add_waiting_link(id, added_at_ms); !added) {
    (void)(*secrets)->delete_(lumbrel_core::keys::SecretName::ticket(id));
    return std::unexpected(AppError(added.error()));
  }
  return std::move(*lock);
}

}  // namespace lumbrel_app::receiving::commands

/*
 * Carries out the removal of a coffer, the making of its new link, and the drive change that
 * follows a new link. The first two open the device secrets, take the share lock and then let the
 * core library change keys and database; an early return gives back whatever was taken. The drive
 * change takes no lock and works on the row already stored under the new id.
 */
#include "app/coffer_life_commands/coffer_life_commands.hpp"
#include "app/coffer_life_commands/folders.hpp"
#include "app/keys/keys.hpp"
#include "lumbrel-core/coffer_life/coffer_life.hpp"

namespace lumbrel_app::coffer_life_commands {

namespace fs = std::filesystem;
namespace life = lumbrel_core::coffer_life;

std::expected<void, AppError> remove_step(state::Desktop& desktop, const OwnedCoffer& coffer, const fs::path& data_folder,
                                          StateStore& store, std::mutex& removing_here) {
  auto secrets = keys::open_device_secrets(store);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // Declared after the secrets: the lock goes first, then the mark that
  // this program removes.
  std::lock_guard removing(removing_here);
  // Taken before the core library is called, so a coffer in use elsewhere is refused with its row
  // and keys untouched.
  auto share_lock = take_coffer_share_lock(data_folder, coffer.coffer_id, coffer.name);
  if (!share_lock) return std::unexpected(std::move(share_lock.error()));
  // The library calls this in the middle of the removal. If the drive cannot be released, the
  // coffer stays marked as being removed and the next start finishes it.
  life::DriveHook hook = [&desktop](const OwnedCoffer& row) { return desktop.remove_coffer_drive(row); };
  if (auto removed = life::remove_owned_coffer(store, **secrets, data_folder, coffer.coffer_id, hook); !removed) {
    return std::unexpected(AppError(std::move(removed.error())));
  }
  return {};
}

std::expected<OwnedCoffer, AppError> new_link_step(const OwnedCoffer& coffer, const fs::path& data_folder,
                                                   StateStore& store) {
  auto secrets = keys::open_device_secrets(store);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto share_lock = take_coffer_share_lock(data_folder, coffer.coffer_id, coffer.name);
  if (!share_lock) return std::unexpected(std::move(share_lock.error()));
  auto made = life::make_new_link(store, **secrets, data_folder, coffer.coffer_id);
  if (!made) return std::unexpected(AppError(std::move(made.error())));
  return made->coffer;
}

std::expected<void, AppError> new_link_drive_step(state::Desktop& desktop, const OwnedCoffer& coffer,
                                                  const lumbrel_core::CofferId& old_id) {
  // Other coffers have no drive or pane entry to carry over, so for them this is a success with
  // nothing done.
  if (coffer.kind != lumbrel_core::store::CofferKind::App || !coffer.has_own_folder) return {};
  // The old entry is found by the old id, which the new row no longer holds, so it has to be
  // passed in separately. If this fails, the new mount is not tried.
  if (auto out = desktop.remove_pane_entry(old_id); !out) return std::unexpected(AppError::msg(out.error()));
  if (auto mounted = desktop.mount_coffer_drive(coffer); !mounted) return std::unexpected(std::move(mounted.error()));
  return {};
}

}  // namespace lumbrel_app::coffer_life_commands

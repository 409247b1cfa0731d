// Removing owned coffers, and finishing removals at start-up.
#include <chrono>
#include <system_error>
#include <thread>

#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/coffer_life/identity.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::coffer_life {

using detail::log_target;
using platform::error::IoError;

namespace {

constexpr std::chrono::milliseconds resume_lock_retry{50};

std::unexpected<CofferLifeError> io_error(std::filesystem::path path, const std::error_code& ec) {
  return std::unexpected(CofferLifeError(CofferLifeError::Io{std::move(path), IoError::from_errno(ec.value())}));
}

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A coffer with a folder of its own: the desktop entries go, and the marker
// if it still names this coffer. The folder and what it holds stay.
std::expected<void, CofferLifeError> release_own_folder(const OwnedCoffer& row, const DriveHook& hook) {
  if (auto unhooked = hook(row); !unhooked) {
    return std::unexpected(CofferLifeError(CofferLifeError::Drive{std::move(unhooked.error())}));
  }
  if (!locks::drive_marker_matches(row.root_path, row.coffer_id)) return {};
  const std::filesystem::path marker = row.root_path / locks::drive_marker_name;
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec && !is_missing(ec)) return io_error(marker, ec);
  return {};
}

// A coffer made of linked entries: its "sent" folder goes if nothing was put in it.
std::expected<void, CofferLifeError> remove_empty_root(const OwnedCoffer& row) {
  std::error_code ec;
  std::filesystem::remove(row.root_path, ec);
  if (!ec || is_missing(ec)) return {};
  if (ec == std::errc::directory_not_empty) {
    LOG_WARN(log_target, "a removed coffer's folder was not empty; it is left", {{"path", row.root_path}});
    return {};
  }
  return io_error(row.root_path, ec);
}

}  // namespace

std::expected<void, CofferLifeError> remove_coffer_cache(const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id) {
  const std::filesystem::path cache = data_folder / "cache" / coffer_id.to_hex();
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);  // links inside are removed, never followed
  if (ec && !is_missing(ec)) return io_error(cache, ec);
  return {};
}

std::expected<void, CofferLifeError> remove_coffer_files(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const OwnedCoffer& row, const DriveHook& hook) {
  if (row.kind == store::CofferKind::App) {
    auto folder = row.has_own_folder ? release_own_folder(row, hook) : remove_empty_root(row);
    if (!folder) return folder;
  }
  for (const keys::SecretName& name : detail::secret_names(row.coffer_id, row.node_id.has_value())) {
    if (auto deleted = key_store.delete_(name); !deleted) return std::unexpected(CofferLifeError(deleted.error()));
  }
  if (auto cache = remove_coffer_cache(data_folder, row.coffer_id); !cache) return cache;
  if (auto gone = store.delete_owned_coffer(row.coffer_id); !gone) {
    return std::unexpected(CofferLifeError(std::move(gone.error())));
  }
  return {};
}

std::expected<void, CofferLifeError> remove_owned_coffer(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id, const DriveHook& hook) {
  auto coffer = store.get_owned_coffer(coffer_id);
  if (!coffer) return std::unexpected(CofferLifeError(std::move(coffer.error())));
  if (!*coffer) return std::unexpected(CofferLifeError(CofferLifeError::NotFound{}));
  // From here on the start-up finishes the removal if this run does not.
  if (auto marked = store.set_removing(coffer_id); !marked) {
    return std::unexpected(CofferLifeError(std::move(marked.error())));
  }
  auto removing = store.list_removing_owned_coffers();
  if (!removing) return std::unexpected(CofferLifeError(std::move(removing.error())));
  for (const OwnedCoffer& row : *removing) {
    if (row.coffer_id == coffer_id) return remove_coffer_files(store, key_store, data_folder, row, hook);
  }
  return std::unexpected(CofferLifeError(CofferLifeError::NotFound{}));
}

std::expected<std::vector<std::pair<std::string, CofferLifeError>>, CofferLifeError> resume_coffer_removals(
    StateStore& store, const KeyStore& key_store, const std::filesystem::path& data_folder,
    const DriveHook& hook) {
  auto removing = store.list_removing_owned_coffers();
  if (!removing) return std::unexpected(CofferLifeError(std::move(removing.error())));
  std::vector<std::pair<std::string, CofferLifeError>> failures;
  for (const OwnedCoffer& row : *removing) {
    const std::filesystem::path lock_path = locks::share_lock_path(data_folder, row.coffer_id);
    auto lock = locks::try_lock_file(lock_path);
    if (lock && !*lock) {
      // Another program may only be looking at the lock for a moment (as the
      // node-key lock does); a real holder keeps it longer than this.
      std::this_thread::sleep_for(resume_lock_retry);
      lock = locks::try_lock_file(lock_path);
    }
    if (!lock) {
      failures.emplace_back(row.name, CofferLifeError(std::move(lock.error())));
      continue;
    }
    if (!*lock) continue;  // another program works on it; a later start finishes it
    if (auto removed = remove_coffer_files(store, key_store, data_folder, row, hook); !removed) {
      failures.emplace_back(row.name, std::move(removed.error()));
    }
    // The lock is released here, as the guard goes.
  }
  return failures;
}

}  // namespace lumbrel_core::coffer_life

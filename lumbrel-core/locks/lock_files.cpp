/*
 * Wraps the platform's file lock in this program's errors: a failure gains the path, and a lock
 * held elsewhere becomes the error that fits the lock's purpose.
 */
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_core::locks {

using errors::LockError;

std::expected<std::optional<LockFileGuard>, LockError> try_lock_file(const std::filesystem::path& path) {
  auto lock = platform::fs::try_lock_file(path);
  if (!lock) return std::unexpected(LockError(LockError::Io{path, std::move(lock.error())}));
  return std::move(*lock);
}

namespace {

// The caller supplies the error for a held lock up front; it is used only when the attempt
// succeeds but yields no guard. An I/O failure passes through unchanged.
std::expected<LockFileGuard, LockError> take(const std::filesystem::path& path, LockError in_use) {
  auto lock = try_lock_file(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::unexpected(std::move(in_use));
  return std::move(**lock);
}

}  // namespace

std::expected<LockFileGuard, LockError> take_setup_lock(const std::filesystem::path& data_folder) {
  return take(data_folder / setup_lock_name, LockError::SetupInUse{});
}

std::expected<LockFileGuard, LockError> take_download_lock(const std::filesystem::path& data_folder,
                                                           const CofferId& coffer_id) {
  return take(download_lock_path(data_folder, coffer_id), LockError::DownloadInUse{});
}

}  // namespace lumbrel_core::locks

#include "lumbrel-core/watcher/snapshot.hpp"

#include <sys/stat.h>

#include "lumbrel-core/blocking/blocking.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::watcher {

namespace {

namespace fs = std::filesystem;

std::uint64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

bool put(FolderSnapshot& snapshot, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  snapshot.emplace(file, std::array<std::uint64_t, 3>{static_cast<std::uint64_t>(st.st_size), mtime_ns(st), 0});
  return true;
}

}  // namespace

std::optional<FolderSnapshot> folder_snapshot(const std::vector<CofferFolder>& folders,
                                              std::span<const manifest::FolderIdentity> left_out) {
  FolderSnapshot snapshot;
  for (const CofferFolder& folder : folders) {
    struct stat st {};
    if (::stat(folder.path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) {
      if (!put(snapshot, folder.path)) return std::nullopt;
      continue;
    }
    auto walked = manifest::walk_folder(
        folder.path,
        [&](const fs::path& file) -> std::expected<void, manifest::ManifestError> {
          if (!put(snapshot, file)) {
            return std::unexpected(manifest::ManifestError::Io{file, platform::error::IoError::last_os_error()});
          }
          return {};
        },
        left_out);
    if (!walked) return std::nullopt;
  }
  return snapshot;
}

std::optional<FolderSnapshot> take_folder_snapshot(std::vector<CofferFolder> folders,
                                                   std::vector<manifest::FolderIdentity> left_out) {
  return folder_snapshot(folders, left_out);
}

asio::awaitable<bool> watched_paths(std::vector<CofferFolder> folders, std::chrono::nanoseconds settle,
                                    std::vector<manifest::FolderIdentity> left_out) {
  auto first_step = [folders, left_out]() mutable { return take_folder_snapshot(std::move(folders), std::move(left_out)); };
  auto first = co_await blocking::run_blocking(std::move(first_step));
  if (!first) co_return false;
  co_await platform::runtime::sleep(std::chrono::duration_cast<platform::runtime::Duration>(settle));
  auto second_step = [folders = std::move(folders), left_out = std::move(left_out)]() mutable {
    return take_folder_snapshot(std::move(folders), std::move(left_out));
  };
  auto second = co_await blocking::run_blocking(std::move(second_step));
  co_return second && *second == *first;
}

}  // namespace lumbrel_core::watcher

#include "platform/fs/folder_sync.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "platform/fs/file.hpp"

namespace platform::fs {

std::expected<void, IoError> flush_folder(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd).sync_all();
}

FolderSync::FolderSync(std::filesystem::path folder, Flush flush) : folder_(std::move(folder)), flush_(std::move(flush)) {}

std::expected<void, IoError> FolderSync::sync() {
  std::unique_lock lock(mutex_);
  // A flush running now may have begun before this caller's changes.
  const std::uint64_t target = started_ + 1;
  while (finished_ < target) {
    if (running_) {
      ++waiting_;
      ended_.wait(lock);
      --waiting_;
      continue;
    }
    // None runs, so the next to begin is the one this caller needs.
    running_ = true;
    const std::uint64_t flush = ++started_;
    lock.unlock();
    auto flushed = flush_(folder_);
    lock.lock();
    running_ = false;
    finished_ = flush;
    if (!flushed) {
      last_failed_ = flush;
      last_error_ = std::move(flushed.error());
    }
    ended_.notify_all();
  }
  if (last_failed_ >= target) return std::unexpected(*last_error_);
  return {};
}

std::size_t FolderSync::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::expected<void, IoError> sync_folder_shared(const std::filesystem::path& folder) {
  // A folder's group lives while someone syncs it; the table keeps no more.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<FolderSync>> groups;
  std::shared_ptr<FolderSync> group;
  {
    std::lock_guard lock(mutex);
    auto& slot = groups[folder.string()];
    group = slot.lock();
    if (!group) {
      std::erase_if(groups, [](const auto& entry) { return entry.second.expired(); });
      group = std::make_shared<FolderSync>(folder);
      groups[folder.string()] = group;
    }
  }
  return group->sync();
}

}  // namespace platform::fs

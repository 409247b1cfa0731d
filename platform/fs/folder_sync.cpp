#include "platform/fs/folder_sync.hpp"

#include <fcntl.h>

#include <algorithm>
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

std::uint64_t FolderSync::mark() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::expected<void, IoError> FolderSync::sync() {
  // A flush running now may have begun before this caller's changes.
  return sync_since(mark());
}

std::expected<void, IoError> FolderSync::sync_since(std::uint64_t mark) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = mark + 1;
  while (finished_ < target) {
    if (started_ >= target) {
      // One begun after the mark runs: it covers this caller.
      ++waiting_;
      ended_.wait(lock);
      --waiting_;
      continue;
    }
    // Those running began before the caller's change, so waiting for them
    // only delays the flush it needs: that one begins now, beside them.
    const std::uint64_t flush = ++started_;
    lock.unlock();
    auto flushed = flush_(folder_);
    lock.lock();
    finished_ = std::max(finished_, flush);
    if (!flushed && flush > last_failed_) {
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

namespace {
// A folder's group lives while someone syncs it or holds a mark in it; the
// table keeps no more.
std::shared_ptr<FolderSync> shared_group(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<FolderSync>> groups;
  std::lock_guard lock(mutex);
  auto& slot = groups[folder.string()];
  auto group = slot.lock();
  if (!group) {
    std::erase_if(groups, [](const auto& entry) { return entry.second.expired(); });
    group = std::make_shared<FolderSync>(folder);
    groups[folder.string()] = group;
  }
  return group;
}
}  // namespace

std::expected<void, IoError> sync_folder_shared(const std::filesystem::path& folder) { return shared_group(folder)->sync(); }

FolderMark mark_folder_shared(const std::filesystem::path& folder) {
  auto group = shared_group(folder);
  const std::uint64_t flushes = group->mark();
  return FolderMark{std::move(group), flushes};
}

std::expected<void, IoError> sync_folder_since(const FolderMark& mark) { return mark.group->sync_since(mark.flushes); }

}  // namespace platform::fs

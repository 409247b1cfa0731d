// Flushing a folder's entries (names made, moved or removed in it) to disk,
// shared between the threads that ask at the same time.
//
// A flush covers every change made in the folder before it began, so a
// caller needs one flush that begins after it asks. The first to ask after
// the latest flush began starts the next at once, beside any still running
// (those began too early to cover it, and the file system merges flushes
// that run together); the others who ask while it runs wait for it: many
// files completed at once cost a few folder flushes instead of one each,
// and none queues behind a flush that does not cover it. A caller gets the
// failure of any flush from the one that covers it on.
//
// A caller that knows when its change was made can mark that moment and ask
// later for a flush begun after the mark: a flush someone else ran meanwhile
// then covers it, and it does not wait at all. A file made when a blob's
// first bytes arrive is usually covered so by the time the blob completes.
//
// Blocking: for the blocking pool. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error/io_error.hpp"

namespace platform::fs {

using platform::error::IoError;

// Opens `folder` and flushes its entries, once.
std::expected<void, IoError> flush_folder(const std::filesystem::path& folder);

class FolderSync {
 public:
  using Flush = std::function<std::expected<void, IoError>(const std::filesystem::path&)>;
  explicit FolderSync(std::filesystem::path folder, Flush flush = flush_folder);
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;

  // Returns once a flush that began after the call has ended.
  std::expected<void, IoError> sync();
  // The flushes begun so far: a change made before this call is covered by
  // any flush begun after it.
  std::uint64_t mark() const;
  // Returns once a flush that began after `mark` has ended; at once when one
  // already has.
  std::expected<void, IoError> sync_since(std::uint64_t mark);
  // Callers waiting for a flush that covers them to end, not running one.
  std::size_t waiting() const;

 private:
  const std::filesystem::path folder_;
  const Flush flush_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  // Flushes are numbered as they begin; `finished_` is the highest that has
  // ended (they may end out of order).
  std::uint64_t started_ = 0, finished_ = 0;
  std::uint64_t last_failed_ = 0;
  std::optional<IoError> last_error_;
  std::size_t waiting_ = 0;
};

// As FolderSync::sync, shared by every caller in this process that names
// the folder by the same path.
std::expected<void, IoError> sync_folder_shared(const std::filesystem::path& folder);

// A mark in a folder's shared flushes; it keeps the folder's group alive.
struct FolderMark {
  std::shared_ptr<FolderSync> group;
  std::uint64_t flushes = 0;
};
// Marks now, for changes just made in `folder`.
FolderMark mark_folder_shared(const std::filesystem::path& folder);
// As FolderSync::sync_since on the mark's group.
std::expected<void, IoError> sync_folder_since(const FolderMark& mark);

}  // namespace platform::fs

/*
 * Keeps the runtime that makes blobs, the table of disks they are read from, and the slot that
 * wakes a progress listener. Copies of a MadeDisks share one map and one closed flag, so a disk
 * entered or a close made through one copy shows in the others. Each attachment pairs a disk from
 * the map with that flag.
 */
#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lumbrel_core::transport::quay::publisher {

platform::runtime::Handle made_blobs_runtime() {
  // The static is initialised once even when several threads make the first call; the others wait
  // for it.
  static platform::runtime::Runtime* const runtime = [] {
    try {
      platform::runtime::RuntimeOptions options;
      options.worker_threads = made_blobs_workers;
      options.thread_name = "made-blobs";
      options.blocking_thread_name = "made-blobs";
      options.max_blocking_threads = made_blobs_blocking_threads;
      options.blocking_keep_alive = made_blobs_blocking_keep_alive;
      // Held for the life of the process: never shut down, never freed.
      return new platform::runtime::Runtime(std::move(options));
    } catch (...) {
      std::fputs("a runtime for made blobs\n", stderr);
      std::abort();
    }
  }();
  return runtime->handle();
}

MadeDisks::MadeDisks(disk::DiskRegistry registry)
    : registry_(std::move(registry)),
      disks_(std::make_shared<Disks>()),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<MadeDiskAttachment, platform::error::IoError> MadeDisks::disk_for(
    int fd, [[maybe_unused]] const std::filesystem::path& path) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(platform::error::IoError::from_errno(errno));
  }
  return disk_on(static_cast<std::uint64_t>(st.st_dev));
}

MadeDiskAttachment MadeDisks::disk_on(std::uint64_t device) const {
  const disk::DiskId key = disk::DiskId::Dev{device};
  std::shared_ptr<MadeDisk> made;
  {
    std::lock_guard lock(disks_->mutex);
    // A new device gets a null entry, so the null test marks first use; later files on that device
    // share the same holder.
    auto& slot = disks_->map[key];
    if (!slot) slot = std::make_shared<MadeDisk>(MadeDisk{std::make_shared<disk::TurnHolder>(registry_.disk_turns_for(key))});
    made = slot;
  }
  return MadeDiskAttachment{std::move(made), closed_};
}

void MadeDisks::close() const {
  // Attachments already handed out keep their disk alive but see this flag change. Disks entered
  // later get the same flag, already true.
  closed_->store(true);
  // Declared outside the locked block so that the dropped disks are destroyed after the map's
  // mutex is released.
  std::unordered_map<disk::DiskId, std::shared_ptr<MadeDisk>> dropped;
  {
    std::lock_guard lock(disks_->mutex);
    dropped.swap(disks_->map);
  }
}

bool MadeDisks::any_giving_way() const {
  std::lock_guard lock(disks_->mutex);
  for (const auto& [key, made] : disks_->map) {
    auto& turns = *made->holder->turns();
    std::lock_guard disk_lock(turns.mutex);
    if (turns.state.share.giving_way()) return true;
  }
  return false;
}

std::size_t MadeDisks::disk_count() const {
  std::lock_guard lock(disks_->mutex);
  return disks_->map.size();
}

// The captured copy shares the map, so the query also sees disks entered after it was made.
std::function<bool()> giving_way_query(MadeDisks disks) {
  return [disks = std::move(disks)] { return disks.any_giving_way(); };
}

bool WakeSlot::fill(Wake wake) {
  std::lock_guard lock(mutex_);
  if (wake_) return false;
  wake_ = std::move(wake);
  return true;
}

// The queue is checked and the wake-up sent under one lock, so two callers cannot both find it
// empty: three calls before the receiver takes anything leave one message.
void WakeSlot::wake() const {
  std::lock_guard lock(mutex_);
  // One waiting wake-up says all there is to say.
  if (!wake_ || wake_->is_closed() || wake_->len() != 0) return;
  (void)wake_->send(std::monostate{});
}

std::pair<std::function<void()>, std::shared_ptr<WakeSlot>> new_blob_progress_sink() {
  // The callback and the caller share this slot, so the callback can be handed out first; its
  // calls do nothing until the slot is filled.
  auto slot = std::make_shared<WakeSlot>();
  return {[slot] { slot->wake(); }, slot};
}

}  // namespace lumbrel_core::transport::quay::publisher

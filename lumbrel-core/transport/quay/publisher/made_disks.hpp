// What the serving side keeps around the made store: the process-wide
// runtime on which blobs are made ("made-blobs": 4 workers, at most 4
// blocking threads that end after 300 s without work), the table of disks the
// made store reads from (`MadeDisks`, one per served coffer), the attaching
// of a disk to a made blob's reader, the giving-way query of the activity
// loop, and the blob progress sink with its wake-up slot.
//
// On this system a file's disk is the device of the opened file (st_dev), as
// the disk registry names disks.
//
// Thread-safe. Lock order: the `MadeDisks` map, then a disk's own
// `DiskTurns` lock; nothing takes them the other way round.
#pragma once

#include <atomic>
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lumbrel-core/disk/holder.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "platform/error/io_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::publisher {

inline constexpr std::size_t made_blobs_workers = 4;
inline constexpr std::size_t made_blobs_blocking_threads = 4;
inline constexpr std::chrono::seconds made_blobs_blocking_keep_alive{300};

// The process-wide runtime for made blobs, built on the first call (the
// program ends with "a runtime for made blobs" when it cannot be built).
platform::runtime::Handle made_blobs_runtime();

// One disk the made store reads from: the disk's turns, held across the
// reads of every made blob on it. The made store may keep more beside it.
struct MadeDisk {
  std::shared_ptr<disk::TurnHolder> holder;
};

// A made blob reader's disk: the disk and the serving's `closed` flag, which
// ends the reader's waits for a turn once serving stopped.
struct MadeDiskAttachment {
  std::shared_ptr<MadeDisk> disk;
  std::shared_ptr<std::atomic<bool>> closed;
  disk::DiskTurnRunner runner() const { return disk::DiskTurnRunner{disk->holder, closed}; }
};

class MadeDisks {
 public:
  explicit MadeDisks(disk::DiskRegistry registry);

  const disk::DiskRegistry& registry() const { return registry_; }
  bool is_closed() const { return closed_->load(); }
  const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }

  // The disk of the open file `fd` (at `path`, for errors), entered on first use.
  std::expected<MadeDiskAttachment, platform::error::IoError> disk_for(int fd, const std::filesystem::path& path) const;
  // The same for a file whose device (st_dev) the caller read already.
  MadeDiskAttachment disk_on(std::uint64_t device) const;
  // Sets `closed` and drops every disk; later use enters fresh disks.
  void close() const;
  // Whether any disk read from gives way to other programs now.
  bool any_giving_way() const;
  std::size_t disk_count() const;

 private:
  struct Disks {
    std::mutex mutex;
    std::unordered_map<disk::DiskId, std::shared_ptr<MadeDisk>> map;
  };
  disk::DiskRegistry registry_;
  std::shared_ptr<Disks> disks_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// What `made_blob_open` needs of the made store's reader of one blob.
template <class Reader>
concept DiskAttachableReader = requires(Reader& r, MadeDiskAttachment a) {
  { r.native_handle() } -> std::convertible_to<int>;
  r.attach_disk(std::move(a));
};

// The reader with its file's disk attached (replacing any earlier one), or
// the error of reading the open file's metadata (the reader is dropped).
template <DiskAttachableReader Reader>
std::expected<Reader, platform::error::IoError> made_blob_open(const MadeDisks& disks, Reader reader,
                                                               const std::filesystem::path& path) {
  if constexpr (requires { { reader.device() } -> std::convertible_to<std::optional<std::uint64_t>>; }) {
    // A reader that knows its file's device needs no second look at the file.
    if (const std::optional<std::uint64_t> device = reader.device()) {
      reader.attach_disk(disks.disk_on(*device));
      return reader;
    }
  }
  auto attached = disks.disk_for(reader.native_handle(), path);
  if (!attached) return std::unexpected(std::move(attached.error()));
  reader.attach_disk(std::move(*attached));
  return reader;
}

// The activity loop's giving-way query over `disks`.
std::function<bool()> giving_way_query(MadeDisks disks);

// Filled at most once with the sending end of a wake-up channel; a later
// filling is dropped.
class WakeSlot {
 public:
  using Wake = platform::runtime::mpsc::UnboundedSender<std::monostate>;
  // False (and `wake` dropped) when already filled.
  bool fill(Wake wake);
  // Sends one wake-up when the slot holds an open channel with none waiting.
  void wake() const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<Wake> wake_;
};

// The made store's progress callback and its (empty) slot.
std::pair<std::function<void()>, std::shared_ptr<WakeSlot>> new_blob_progress_sink();

}  // namespace lumbrel_core::transport::quay::publisher

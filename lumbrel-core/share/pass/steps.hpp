// The blocking steps of a publishing pass, its layout check and its stop
// check. Each step takes its inputs by value (the state store is shared),
// does one piece of disk or database work and gives back one value; the
// pass runs them on the blocking pool, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/disk/disk_turns.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/disk/table.hpp"
#include "lumbrel-core/disk/turn_reader.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/manifest/catalogue/refresh.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/manifest/index/entry_index.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::share::pass {

namespace fs = std::filesystem;
using error::ShareError;
using manifest::Catalogue;
using manifest::CofferLayout;
using manifest::FolderIdentity;
using manifest::ManifestError;
using manifest::RefreshedFile;
using store::StoreError;
using store::StoreResult;

// The coffer's row; `NotOwned` when there is none (or it is being
// removed), `Store` when it cannot be read.
std::expected<store::OwnedCoffer, ShareError> read_coffer_step(std::shared_ptr<store::StateStore> store,
                                                               CofferId coffer_id);

// The coffer's folder as the root and its linked entries in the store's
// order; `CofferNotFound` when the coffer has no row.
StoreResult<CofferLayout> load_coffer_layout(std::shared_ptr<store::StateStore> store, CofferId coffer_id);

StoreResult<std::vector<store::OwnedFile>> list_recorded_files(std::shared_ptr<store::StateStore> store,
                                                               CofferId coffer_id);

// `DriveMissing` naming `root` unless its drive marker names the coffer.
std::expected<void, ShareError> check_drive_marker_first(fs::path root, CofferId coffer_id);
bool recheck_drive_marker(fs::path root, CofferId coffer_id);

// The walk of the layout, its outboards folder set; `left_out` folders are
// not walked. With `changed` (and no walk flag) only the changed folders
// are listed (`walk_changed`).
std::expected<Catalogue, ManifestError> walk_coffer_layout(CofferLayout layout, std::vector<store::OwnedFile> recorded,
                                                           fs::path outboards, bool walk_flag,
                                                           std::vector<FolderIdentity> left_out,
                                                           const std::optional<manifest::ChangedRoots>& changed = {});

// The reads of the files of one disk, in that disk's turns (`entry` of a
// turn table); without a disk (its device could not be read) only the stop
// check is consulted, at a file's first read and then after every 4 MiB
// read, whatever the size of the reads. Both must outlive it.
class DiskReads final : public manifest::ReadPacing {
 public:
  DiskReads(disk::TurnTableEntry* entry, const disk::StopCheck& stop) : entry_(entry), stop_(stop) {}
  void begin_file() override;
  std::expected<std::size_t, platform::error::IoError> read(int fd, std::span<std::uint8_t> out) override;
  std::expected<std::size_t, platform::error::IoError> read_by(int fd, std::span<std::uint8_t> out,
                                                               manifest::PieceRead& how) override;

 private:
  // The descriptor's reads, or those of the piece reader of the moment.
  class Source final : public disk::FileRead {
   public:
    explicit Source(int fd) : plain_(fd) {}
    std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> buf) override {
      return how_ != nullptr ? how_->read(buf) : plain_.read(buf);
    }
    manifest::PieceRead* how_ = nullptr;

   private:
    disk::DescriptorRead plain_;
  };

  std::optional<platform::error::IoError> stop_due();
  disk::TurnReader& reader_for(int fd);

  // The read's bytes, counted towards the next stop check.
  std::expected<std::size_t, platform::error::IoError> counted(std::expected<std::size_t, platform::error::IoError> n);

  disk::TurnTableEntry* entry_;
  const disk::StopCheck& stop_;
  static constexpr std::uint64_t stop_check_bytes = 4u << 20;

  std::optional<disk::TurnReader> reader_;
  Source* source_ = nullptr;  // the reader's
  int fd_ = -1;
  std::uint64_t unchecked_ = stop_check_bytes;  // read since the last stop check
};

// What the catalogue's file work consults: the pass's stop check, and the
// disks it has worked on, whose turns pace its reads.
struct HashingContext {
  disk::DiskRegistry disks;
  disk::StopCheck stop;
  std::unordered_map<disk::DiskId, std::shared_ptr<disk::DiskTurns>> seen;
};

// Whether the work on any disk seen gives way to other programs now.
bool giving_way(const HashingContext& context);

struct BatchResult {
  std::expected<std::vector<RefreshedFile>, ManifestError> items;
  Catalogue walk;
  HashingContext context;
};

// One catalogue batch of at most 256 files and 256 MiB, its reads paced by
// disk turns and stopped by the context's stop check. The walk and the
// context come back in every case.
BatchResult catalogue_batch(Catalogue walk, std::shared_ptr<const blob::BlobCipher> cipher, HashingContext context);

// Deletes the coffer's file records whose path is not in `kept`.
StoreResult<void> prune_recorded_files(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                       std::vector<std::string> kept);

// Upserts the rows of one batch in one transaction.
StoreResult<void> record_files_step(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                    std::vector<store::OwnedFile> rows);

// Deletes every file of the folder but the outboards of `kept`; goes on
// after a failure and gives back the first.
// Keeps the outboards of the blobs of `kept`'s manifest.
std::expected<void, platform::error::IoError> remove_old_outboards(fs::path outboards,
                                                                   const manifest::EntryIndex& kept);

// Hands the pages of freed memory back to the system. A large tree's pass
// and a version's tables let go of much memory at once, in the middle of the
// allocator's pools, where it would otherwise stay resident; later work,
// such as the next pass, then adds to it instead of using it. Blocking
// threads only: it holds the allocator's locks while it walks its pools.
void give_back_freed_memory();

// "the coffer stopped" once `stop_flag` is set; with `drive_check`, "the
// coffer's drive is gone" once the root's marker no longer names the coffer.
disk::StopCheck pass_stop_check(fs::path root, std::shared_ptr<std::atomic<bool>> stop_flag, CofferId coffer_id,
                                bool drive_check);

}  // namespace lumbrel_core::share::pass

/*
 * Does the disk and store work of a pass in steps that hand values on to each other. The layout
 * and the recorded rows go into the walk, and the resulting catalogue then travels through
 * catalogue_batch together with its HashingContext, both moved in and handed back so that the next
 * batch can go on from them. Within a batch, BatchPacing gives the hashing code one DiskReads per
 * device, which asks the stop check and takes the disk's turns before bytes are read. Failures
 * come back as values, so a stopped pass reaches the caller as an ordinary read error.
 */
#include "lumbrel-core/share/pass/steps.hpp"

#include <malloc.h>

#include <utility>

#include "lumbrel-core/disk/table.hpp"
#include "lumbrel-core/disk/turn_reader.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"

namespace lumbrel_core::share::pass {

namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;

// One batch's turns: a table of the disks its files lie on.
class BatchPacing final : public manifest::DiskPacing {
 public:
  // Keeps a reference to the context, whose registry and stop check the table uses, so the context
  // must stay in place until this object is gone.
  explicit BatchPacing(HashingContext& context)
      : context_(context), table_(context.disks, context.stop, disk::TurnClass::Background) {}
  ~BatchPacing() override { release(); }

  // The handle is made when a device is first asked for and shared by its later files. It stays
  // owned here, and the pointer is valid until release().
  manifest::ReadPacing* handle_for(std::uint64_t device) override {
    const disk::DiskId id = disk::DiskId::Dev{device};
    auto& reads = per_disk_[id];
    if (!reads) {
      disk::TurnTableEntry& entry = disk::turn_table_enter(table_, id);
      // Shares ownership of the disk's turns, so giving_way() can still look at them after this
      // batch's table is dropped. A disk already seen keeps its entry.
      context_.seen.emplace(id, entry.turns);
      reads = std::make_unique<DiskReads>(&entry, context_.stop);
    }
    return reads.get();
  }

  // The readers go first because each points at an entry of the table.
  void release() override {
    per_disk_.clear();
    disk::drop_turn_table(table_);
  }

 private:
  HashingContext& context_;
  disk::TurnTable table_;
  std::unordered_map<disk::DiskId, std::unique_ptr<DiskReads>> per_disk_;
};

// An entry stored without a disk leaves the root's disk unset.
manifest::CatalogueRoot root_of(const store::LinkedEntry& e) {
  manifest::CatalogueRoot r;
  if (e.disk) r.disk = static_cast<std::uint64_t>(*e.disk);
  r.path = e.path;
  r.name = e.name;
  r.is_dir = e.is_dir;
  r.at_top = e.at_top;
  return r;
}

}  // namespace

// The next file may be given the same descriptor number, and reader_for() would then take the old
// reader for the right one. Setting the count to the limit makes the first read of the file ask
// the stop check.
void DiskReads::begin_file() {
  reader_.reset();
  unchecked_ = stop_check_bytes;
}

std::optional<IoError> DiskReads::stop_due() {
  // At a file's first read and then every few MiB: the check may read the drive marker.
  if (unchecked_ < stop_check_bytes) return std::nullopt;
  // With reads of 1 MiB the check runs before the first read and again before the fifth, when 4
  // MiB have been counted.
  unchecked_ = 0;
  return stop_();
}

// A failed read adds nothing to the count and is passed on as it is.
std::expected<std::size_t, IoError> DiskReads::counted(std::expected<std::size_t, IoError> n) {
  if (n) unchecked_ += *n;
  return n;
}

disk::TurnReader& DiskReads::reader_for(int fd) {
  if (!reader_ || fd != fd_) {
    auto source = std::make_unique<Source>(fd);
    // The raw pointer is taken before the reader becomes the owner. Moving the unique_ptr does not
    // move the Source, so the pointer holds as long as the reader does.
    source_ = source.get();
    reader_.emplace(std::move(source), *entry_);
    fd_ = fd;
  }
  return *reader_;
}

// A due stop is returned before any byte is read.
std::expected<std::size_t, IoError> DiskReads::read(int fd, std::span<std::uint8_t> out) {
  if (auto stopped = stop_due()) return std::unexpected(std::move(*stopped));
  if (entry_ == nullptr) return counted(disk::DescriptorRead(fd).read(out));
  return counted(reader_for(fd).read(out));
}

std::expected<std::size_t, IoError> DiskReads::read_by(int fd, std::span<std::uint8_t> out, manifest::PieceRead& how) {
  if (auto stopped = stop_due()) return std::unexpected(std::move(*stopped));
  if (entry_ == nullptr) return counted(how.read(out));
  // One read of the turn reader, its bytes brought in by `how`.
  disk::TurnReader& reader = reader_for(fd);
  // `how` is only lent for this call, so it is taken out again right after the read, on failure
  // too; a later plain read would otherwise go through a dead pointer.
  source_->how_ = &how;
  auto n = reader.read(out);
  source_->how_ = nullptr;
  return counted(std::move(n));
}

// The result has two layers: the outer one fails when the store cannot be read, the inner one is
// empty when there is no row.
std::expected<store::OwnedCoffer, ShareError> read_coffer_step(std::shared_ptr<store::StateStore> store,
                                                               CofferId coffer_id) {
  auto row = store->get_owned_coffer(coffer_id);
  if (!row) return std::unexpected(ShareError(std::move(row.error())));
  if (!*row) return std::unexpected(ShareError(ShareError::NotOwned{}));
  return std::move(**row);
}

// Reports a missing row as a store error, where read_coffer_step has NotOwned for the same case.
StoreResult<CofferLayout> load_coffer_layout(std::shared_ptr<store::StateStore> store, CofferId coffer_id) {
  auto row = store->get_owned_coffer(coffer_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError(StoreError::CofferNotFound{}));
  auto entries = store->list_linked_entries(coffer_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  CofferLayout layout;
  layout.root.path = (*row)->root_path;
  layout.entries.reserve(entries->size());
  for (const store::LinkedEntry& e : *entries) layout.entries.push_back(root_of(e));
  return layout;
}

StoreResult<std::vector<store::OwnedFile>> list_recorded_files(std::shared_ptr<store::StateStore> store,
                                                               CofferId coffer_id) {
  return store->list_owned_files(coffer_id);
}

std::expected<void, ShareError> check_drive_marker_first(fs::path root, CofferId coffer_id) {
  if (locks::drive_marker_matches(root, coffer_id)) return {};
  return std::unexpected(ShareError(ShareError::DriveMissing{std::move(root)}));
}

bool recheck_drive_marker(fs::path root, CofferId coffer_id) { return locks::drive_marker_matches(root, coffer_id); }

std::expected<Catalogue, ManifestError> walk_coffer_layout(CofferLayout layout, std::vector<store::OwnedFile> recorded,
                                                           fs::path outboards, bool walk_flag,
                                                           std::vector<FolderIdentity> left_out,
                                                           const std::optional<manifest::ChangedRoots>& changed) {
  // The walk flag wins: with it set, the whole layout is walked even if changed folders were
  // given.
  auto walked = changed && !walk_flag ? manifest::walk_changed(layout, std::move(recorded), *changed, left_out)
                                      : manifest::walk_roots(layout, std::move(recorded), walk_flag, left_out);
  if (walked) walked->outboards_folder = std::move(outboards);
  return walked;
}

// Each disk's state is read under its own mutex, one lock at a time, and the first disk that gives
// way settles the answer.
bool giving_way(const HashingContext& context) {
  for (const auto& [id, turns] : context.seen) {
    std::lock_guard lock(turns->mutex);
    if (turns->state.share.giving_way()) return true;
  }
  return false;
}

BatchResult catalogue_batch(Catalogue walk, std::shared_ptr<const blob::BlobCipher> cipher, HashingContext context) {
  std::expected<std::vector<RefreshedFile>, ManifestError> items;
  {
    BatchPacing pacing(context);
    items = manifest::refresh_catalogue(walk, cipher, manifest::refresh_item_limit, manifest::refresh_byte_limit,
                                        &pacing);
  }
  return BatchResult{std::move(items), std::move(walk), std::move(context)};
}

// An empty `kept` removes all rows of the coffer, as happens when its last file is gone.
StoreResult<void> prune_recorded_files(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                       std::vector<std::string> kept) {
  return store->prune_owned_files(coffer_id, kept);
}

StoreResult<void> record_files_step(std::shared_ptr<store::StateStore> store, CofferId coffer_id,
                                    std::vector<store::OwnedFile> rows) {
  return store->upsert_owned_file(coffer_id, rows);
}

void give_back_freed_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

std::expected<void, IoError> remove_old_outboards(fs::path outboards, const manifest::EntryIndex& kept) {
  // The predicate may hold `kept` by reference because it is used only during this call.
  return manifest::remove_outboards_but(outboards, [&kept](const manifest::Hash& h) { return kept.contains(h); });
}

disk::StopCheck pass_stop_check(fs::path root, std::shared_ptr<std::atomic<bool>> stop_flag, CofferId coffer_id,
                                bool drive_check) {
  // The check outlives this call, so it owns its copy of the root and a share in the flag.
  return [root = std::move(root), stop_flag = std::move(stop_flag), coffer_id,
          drive_check]() -> std::optional<IoError> {
    // The flag is asked first, so a stopped coffer costs no look at the drive. Relaxed order is
    // enough because no other data is read on the strength of the flag. Both stops have the same
    // error kind and differ only in their text.
    if (stop_flag->load(std::memory_order_relaxed)) return IoError(IoErrorKind::Other, "the coffer stopped");
    if (drive_check && !locks::drive_marker_matches(root, coffer_id)) {
      return IoError(IoErrorKind::Other, "the coffer's drive is gone");
    }
    return std::nullopt;
  };
}

}  // namespace lumbrel_core::share::pass

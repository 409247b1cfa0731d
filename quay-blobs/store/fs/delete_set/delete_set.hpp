// DeleteSet: the blob files that the open write transaction of the metadata
// actor has made unnecessary. They are deleted only after that transaction has
// committed (`delete_set_apply`) and forgotten when it did not
// (`delete_set_clear`), so a failed write never loses a file that a committed
// row still names. Work outside the actor that makes a hash's files again
// (finishing an import, moving a partial blob to files) takes them back out
// first (`protect`).
//
// One set per store, in memory only, behind one mutex: the metadata actor adds,
// applies and clears; the per-hash operations protect. The lock is never held
// across a suspension; the apply holds it for its whole walk (file removals
// included), so a protect either comes before the apply or after it.
// When an entry's lock is needed too, it is taken first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "quay-blobs/store/fs/options/options.hpp"

namespace quay_blobs::store::fs::delete_set {

using protocol::Hash;

// What an import or a receive fails with when its hash was deleted under it.
inline constexpr std::string_view deleted_while_received = "the blob was deleted while it was being received";

enum class BlobFilePart : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };
// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view blob_file_part_name(BlobFilePart part);

class DeleteSet {
 public:
  void add(const Hash& hash, BlobFilePart part);
  // Adds several parts of one hash under one hold of the lock.
  void add(const Hash& hash, std::initializer_list<BlobFilePart> parts);
  // Queues parts that the hash's new complete row keeps inline, and so no
  // longer names, even while the hash is pinned: no operation of the hash
  // makes them again, its data and outboard going inline by their sizes.
  void add_unnamed(const Hash& hash, std::initializer_list<BlobFilePart> parts);
  // Takes the given parts of `hash` out of the set (absent ones are ignored).
  void protect(const Hash& hash, std::initializer_list<BlobFilePart> parts);
  // At the start of every write transaction: takes the lock and lets it go.
  void begin_write();
  // After a successful commit: deletes every file of the set, in order, and
  // empties it. A file already gone is fine; other failures are logged.
  void apply(const options::FsStoreOptions& options);
  // Empties the set and deletes nothing.
  void clear();

  // Pins a hash while an import or a receive makes its files and rows: the
  // set then takes no `Data` or `Outboard` pair of it, a delete without force
  // passes it over, and a delete that removes its row marks it deleted, after
  // which no row of it may be written until the last pin of it ends. Pins
  // count. A receive pins with `delete_pending_fails`: a delete of the hash
  // that is queued but not yet applied then marks it deleted at once (an
  // import finishing takes such files back instead, see `protect`).
  void pin(const Hash& hash, bool delete_pending_fails = false);
  // Ends a pin; true when the hash was deleted while pinned. The last pin of
  // a deleted hash removes the hash's four files: no row names them.
  bool unpin(const Hash& hash, const options::FsStoreOptions& options);
  // Ends a pin of a hash not deleted while pinned, which touches no file;
  // false (the pin kept) when it was deleted, for `unpin` to end.
  bool unpin_live(const Hash& hash);
  bool pinned(const Hash& hash) const;
  // By the metadata actor when it removes the row of `hash`.
  void row_deleted(const Hash& hash);
  // Whether `hash` was deleted while pinned (its rows may not be written).
  bool deleted_while_pinned(const Hash& hash) const;

  // Test support.
  std::set<std::pair<Hash, BlobFilePart>> pending() const;

 private:
  bool pinned_locked(const Hash& hash, BlobFilePart part) const;

  mutable std::mutex mutex_;
  std::set<std::pair<Hash, BlobFilePart>> items_;
  struct Pin {
    std::size_t count = 0;
    bool deleted = false;
  };
  std::map<Hash, Pin> pins_;
};

// Holds a pin for its lifetime. `finish` ends it early and tells whether the
// hash was deleted meanwhile.
class PinGuard {
 public:
  PinGuard(std::shared_ptr<DeleteSet> set, std::shared_ptr<const options::FsStoreOptions> options, const Hash& hash,
           bool delete_pending_fails = false)
      : set_(std::move(set)), options_(std::move(options)), hash_(hash) {
    set_->pin(hash_, delete_pending_fails);
  }
  ~PinGuard() { (void)finish(); }
  bool finish() {
    if (!set_) return false;
    const bool deleted = set_->unpin(hash_, *options_);
    set_.reset();
    return deleted;
  }
  // Ends the pin when that removes no file (the hash was not deleted);
  // false leaves it for `finish`, which is then blocking work.
  bool finish_live() {
    if (!set_) return true;
    if (!set_->unpin_live(hash_)) return false;
    set_.reset();
    return true;
  }
  PinGuard(PinGuard&& o) noexcept : set_(std::move(o.set_)), options_(std::move(o.options_)), hash_(o.hash_) {}
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;
  PinGuard& operator=(PinGuard&&) = delete;

 private:
  std::shared_ptr<DeleteSet> set_;
  std::shared_ptr<const options::FsStoreOptions> options_;
  Hash hash_;
};

using DeleteSetHandle = std::shared_ptr<DeleteSet>;

// The hashes written since the last clear; a delete without force skips them.
// Owned by the metadata actor alone, so it has no lock.
using ProtectedSet = std::unordered_set<Hash>;

}  // namespace quay_blobs::store::fs::delete_set

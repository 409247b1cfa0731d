/*
 * Keeps two records behind one mutex: an ordered set of (hash, part) pairs awaiting deletion, and
 * a map of pins with a count and a deleted mark per hash. Adds consult the pins before queueing,
 * and `apply` turns the queued pairs into paths, removes those files and empties the set. Pins
 * have a removal path of their own: the last `unpin` of a marked hash deletes its files directly,
 * without going through the queue.
 */
#include "quay-blobs/store/fs/delete_set/delete_set.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/error/io_error.hpp"
#include "platform/log/log.hpp"

namespace quay_blobs::store::fs::delete_set {

namespace {
constexpr std::string_view log_target = "quay_blobs::store::fs::delete_set";
}

std::string_view blob_file_part_name(BlobFilePart part) {
  switch (part) {
    case BlobFilePart::Outboard: return "Outboard";
    case BlobFilePart::Data: return "Data";
    case BlobFilePart::Sizes: return "Sizes";
    case BlobFilePart::Bitfield: return "Bitfield";
  }
  return "Unknown";
}

// The caller must already hold `mutex_`, which is not recursive, so the public `pinned` cannot be
// called from the adds. `Sizes` and `Bitfield` are queued even for a pinned hash.
bool DeleteSet::pinned_locked(const Hash& hash, BlobFilePart part) const {
  return (part == BlobFilePart::Data || part == BlobFilePart::Outboard) && pins_.contains(hash);
}

void DeleteSet::add(const Hash& hash, BlobFilePart part) {
  std::lock_guard lock(mutex_);
  if (!pinned_locked(hash, part)) items_.emplace(hash, part);
}

void DeleteSet::add(const Hash& hash, std::initializer_list<BlobFilePart> parts) {
  std::lock_guard lock(mutex_);
  for (auto p : parts) {
    if (!pinned_locked(hash, p)) items_.emplace(hash, p);
  }
}

void DeleteSet::add_unnamed(const Hash& hash, std::initializer_list<BlobFilePart> parts) {
  std::lock_guard lock(mutex_);
  for (auto p : parts) items_.emplace(hash, p);
}

void DeleteSet::pin(const Hash& hash, bool delete_pending_fails) {
  std::lock_guard lock(mutex_);
  // Creates the entry on the first pin; a later pin joins the existing one and so shares a deleted
  // mark already set.
  Pin& pin = pins_[hash];
  ++pin.count;
  if (delete_pending_fails) {
    // `Outboard` has the lowest value, so this finds the first queued pair of the hash whichever
    // part it is: with only `Sizes` queued, it lands on that pair.
    auto it = items_.lower_bound({hash, BlobFilePart::Outboard});
    if (it != items_.end() && it->first == hash) pin.deleted = true;
  }
}

bool DeleteSet::unpin(const Hash& hash, const options::FsStoreOptions& options) {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(hash);
  if (it == pins_.end()) return false;
  // Copied out because the erase below destroys the entry.
  const bool deleted = it->second.deleted;
  // With two pins on a marked hash, the first call leaves the count at 1 and returns true with the
  // files untouched; the second goes on to remove them.
  if (--it->second.count > 0) return deleted;
  pins_.erase(it);
  if (deleted) {
    // Under the lock, so that no new pin of the hash makes its files first.
    for (const auto& path : {options::data_path(options, hash), options::outboard_path(options, hash),
                             options::sizes_path(options, hash), options::bitfield_path(options, hash)}) {
      if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        const auto err = platform::error::IoError::last_os_error();
        LOG_WARN(log_target, "failed to delete " + platform::error::display_path(path) + ": " + err.message());
      }
    }
  }
  return deleted;
}

bool DeleteSet::unpin_live(const Hash& hash) {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(hash);
  if (it == pins_.end()) return true;
  // Checked before the count is lowered, so the refused pin still counts and `unpin` can end it.
  if (it->second.deleted) return false;
  if (--it->second.count == 0) pins_.erase(it);
  return true;
}

bool DeleteSet::pinned(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  return pins_.contains(hash);
}

void DeleteSet::row_deleted(const Hash& hash) {
  std::lock_guard lock(mutex_);
  // Looks up without inserting: an entry made here would have a count of zero, yet `pinned` would
  // report the hash as pinned.
  if (auto it = pins_.find(hash); it != pins_.end()) it->second.deleted = true;
}

bool DeleteSet::deleted_while_pinned(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(hash);
  return it != pins_.end() && it->second.deleted;
}

void DeleteSet::protect(const Hash& hash, std::initializer_list<BlobFilePart> parts) {
  std::lock_guard lock(mutex_);
  for (auto p : parts) items_.erase({hash, p});
}

// Blocks until whoever holds the mutex, such as a running `apply`, is done.
void DeleteSet::begin_write() { std::lock_guard lock(mutex_); }

void DeleteSet::apply(const options::FsStoreOptions& options) {
  std::lock_guard lock(mutex_);
  for (const auto& [hash, part] : items_) {
    const std::string name(blob_file_part_name(part));
    LOG_DEBUG(log_target, "deleting " + name + " for " + hash.to_hex());
    std::filesystem::path path;
    switch (part) {
      case BlobFilePart::Data: path = options::data_path(options, hash); break;
      case BlobFilePart::Outboard: path = options::outboard_path(options, hash); break;
      case BlobFilePart::Sizes: path = options::sizes_path(options, hash); break;
      case BlobFilePart::Bitfield: path = options::bitfield_path(options, hash); break;
    }
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      const auto err = platform::error::IoError::last_os_error();
      LOG_WARN(log_target, "failed to delete " + name + " " + platform::error::display_path(path) + ": " + err.message());
    }
  }
  // Pairs whose removal failed are dropped too, so a later `apply` does not retry them.
  items_.clear();
}

void DeleteSet::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

std::set<std::pair<Hash, BlobFilePart>> DeleteSet::pending() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace quay_blobs::store::fs::delete_set

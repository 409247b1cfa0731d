// Chunk groups of made blobs that an export checked against their blob's
// tree, kept for the exports after it: receivers that fetch the same blob at
// about the same time have each group read, sealed and hashed once instead of
// once each. At most a budget of bytes is held, counted by the room of the
// groups' buffers (a buffer used again for a smaller group keeps its room);
// those kept longest ago go first, however often they were found since.
//
// A group is found only by a walk of the same blob (hash and size) over the
// same file as it was when the group was kept (device, inode, size,
// modification and change time): a file changed since is read and checked
// again, so an export still meets a change where it did. The groups of a file
// changed so lately that a later change could leave its change time as it is
// are not kept at all.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lumbrel-core/base/file_stamp.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::transport::quay::made_store {

using GroupBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// The blob a walk makes and the file it makes it from, as opened.
struct MadeFileKey {
  quay_blobs::hash::Hash blob;
  std::uint64_t blob_size = 0;
  std::uint64_t device = 0;
  base::FileStamp stamp;
  friend bool operator==(const MadeFileKey&, const MadeFileKey&) = default;
};

// One piece of a made file: a chunk by its index, a group by its offset.
struct MadeWorkKey {
  MadeFileKey file;
  std::uint64_t index = 0;
  friend bool operator==(const MadeWorkKey&, const MadeWorkKey&) = default;
};
struct MadeWorkKeyHash {
  std::size_t operator()(const MadeWorkKey& k) const;
};

// How long after its last change a file's groups may be kept: longer than the
// clock ticks by which the kernel stamps change times.
inline constexpr std::int64_t settled_after_ns = 100'000'000;

// The key of the file open at `fd`, made into `blob` of `blob_size` bytes;
// nothing when it cannot be read or the file changed less than
// `settled_after_ns` ago.
std::optional<MadeFileKey> made_file_key(int fd, const quay_blobs::hash::Hash& blob, std::uint64_t blob_size);

class CheckedGroups {
 public:
  explicit CheckedGroups(std::size_t budget_bytes);

  // The group of `len` bytes at made offset `offset`, when it is held.
  GroupBuffer find(const MadeFileKey& key, std::uint64_t offset, std::size_t len);
  // Whether the group at `offset` is held.
  bool holds(const MadeFileKey& key, std::uint64_t offset);
  // Keeps `group`, which matched the blob's tree at `offset`.
  void keep(const MadeFileKey& key, std::uint64_t offset, GroupBuffer group);
  std::size_t held_bytes();

 private:
  using Key = MadeWorkKey;  // a group by its made offset
  struct Shard {
    std::mutex mutex;
    std::list<std::pair<Key, GroupBuffer>> recent;  // most lately kept first
    std::unordered_map<Key, std::list<std::pair<Key, GroupBuffer>>::iterator, MadeWorkKeyHash> index;
    std::size_t held = 0;
  };
  static constexpr std::size_t shard_count = 8;
  Shard& shard_of(const Key& k);

  std::size_t shard_budget_;
  std::array<Shard, shard_count> shards_;
};

// What every made export in the process keeps of checked groups.
inline constexpr std::size_t checked_groups_budget = 32u << 20;

// The process's groups. Thread-safe.
CheckedGroups& checked_groups();

}  // namespace lumbrel_core::transport::quay::made_store

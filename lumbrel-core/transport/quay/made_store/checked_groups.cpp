#include "lumbrel-core/transport/quay/made_store/checked_groups.hpp"

#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace lumbrel_core::transport::quay::made_store {

std::optional<MadeFileKey> made_file_key(int fd, const quay_blobs::hash::Hash& blob, std::uint64_t blob_size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  // A change stamped in the same clock tick as a read could be followed by
  // one that leaves the change time as it is: only a file quiet for a while
  // tells every later change by its stamp.
  const std::int64_t since = (static_cast<std::int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000 +
                             (static_cast<std::int64_t>(now.tv_nsec) - st.st_ctim.tv_nsec);
  if (since < settled_after_ns) return std::nullopt;
  return MadeFileKey{blob, blob_size, static_cast<std::uint64_t>(st.st_dev), base::file_stamp_of(st)};
}

std::size_t MadeWorkKeyHash::operator()(const MadeWorkKey& k) const {
  std::uint64_t h = 0;
  std::memcpy(&h, k.file.blob.as_bytes().data(), sizeof h);
  h ^= k.file.stamp.inode * 0x9e3779b97f4a7c15ull;
  h ^= (k.index + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

CheckedGroups::CheckedGroups(std::size_t budget_bytes) : shard_budget_(budget_bytes / shard_count) {}

CheckedGroups::Shard& CheckedGroups::shard_of(const Key& k) {
  // By blob and offset, not offset alone: every small blob begins at offset
  // 0, and a shard of their first groups alone would hold a few of them while
  // the others stood nearly empty. Neighbouring groups still fall apart, so
  // exports walking one blob side by side take different locks.
  static_assert(shard_count == 8);
  return shards_[(MadeWorkKeyHash{}(k) * 0x9e3779b97f4a7c15ull) >> 61];
}

GroupBuffer CheckedGroups::find(const MadeFileKey& key, std::uint64_t offset, std::size_t len) {
  const Key k{key, offset};
  Shard& s = shard_of(k);
  std::lock_guard lock(s.mutex);
  const auto it = s.index.find(k);
  if (it == s.index.end() || it->second->second->size() != len) return nullptr;
  // A group found keeps its place: the walks behind the first need the
  // groups it kept since, and a group every walk took already, made the most
  // recent each time one took it, would push those out.
  return it->second->second;
}

bool CheckedGroups::holds(const MadeFileKey& key, std::uint64_t offset) {
  const Key k{key, offset};
  Shard& s = shard_of(k);
  std::lock_guard lock(s.mutex);
  return s.index.contains(k);
}

namespace {

// A buffer handed out again for a smaller group keeps its larger room: the
// room is what it holds.
std::size_t room_of(const GroupBuffer& group) { return group->capacity(); }

}  // namespace

void CheckedGroups::keep(const MadeFileKey& key, std::uint64_t offset, GroupBuffer group) {
  if (!group || room_of(group) > shard_budget_) return;
  const Key k{key, offset};
  Shard& s = shard_of(k);
  GroupBuffer dropped;  // freed outside the lock
  std::vector<GroupBuffer> evicted;
  std::lock_guard lock(s.mutex);
  if (const auto it = s.index.find(k); it != s.index.end()) {
    s.held -= room_of(it->second->second);
    dropped = std::exchange(it->second->second, std::move(group));
    s.held += room_of(it->second->second);
    s.recent.splice(s.recent.begin(), s.recent, it->second);
  } else {
    s.held += room_of(group);
    s.recent.emplace_front(k, std::move(group));
    s.index.emplace(k, s.recent.begin());
  }
  while (s.held > shard_budget_) {
    auto& last = s.recent.back();
    s.held -= room_of(last.second);
    evicted.push_back(std::move(last.second));
    s.index.erase(last.first);
    s.recent.pop_back();
  }
}

std::size_t CheckedGroups::held_bytes() {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.held;
  }
  return n;
}

CheckedGroups& checked_groups() {
  // Never freed: blocking jobs may still keep groups while the process ends.
  static auto* const groups = new CheckedGroups(checked_groups_budget);
  return *groups;
}

}  // namespace lumbrel_core::transport::quay::made_store

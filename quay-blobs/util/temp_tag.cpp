/*
 * Counts live handles per hash and lists the pairs in use. Creating a handle raises a count in its
 * scope and gives the handle a weak share of that scope; dropping the handle locks the share and
 * comes back through on_drop to lower the same count. Ending a scope only removes the table's
 * share, so its counts vanish when the last share goes.
 */
#include "quay-blobs/util/temp_tag.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "platform/log/log.hpp"

namespace quay_blobs::util {
namespace {

constexpr std::string_view log_target = "quay_blobs::util::temp_tag";

// Returns a reference into the counters, so the scope's mutex must stay held while it is used.
std::uint64_t& count_of(TempCounters& c, hash::BlobFormat format) {
  return format == hash::BlobFormat::HashSeq ? c.hash_seq : c.raw;
}

}  // namespace

std::string TempCounters::debug() const {
  return "TempCounters { raw: " + std::to_string(raw) + ", hash_seq: " + std::to_string(hash_seq) + " }";
}

std::string temp_counter_map_debug(const TempCounterMap& map) {
  std::string out = "TempCounterMap({";
  bool first = true;
  for (const auto& [hash, counters] : map) {
    if (!first) out += ", ";
    first = false;
    out += hash.debug();
    out += ": ";
    out += counters.debug();
  }
  out += "})";
  return out;
}

std::string TempTagScope::debug() const {
  std::string data = "<locked>";
  // Printing never waits: if the mutex is busy the placeholder stays. The guard adopts the lock
  // already taken, so it is released even if building the string throws.
  if (mutex_.try_lock()) {
    std::lock_guard lock(mutex_, std::adopt_lock);
    data = temp_counter_map_debug(counters_);
  }
  return "TempTagScope(Mutex { data: " + data + ", poisoned: false, .. })";
}

void TempTagScope::on_drop(const HashAndFormat& value) { temp_tag_scope_on_drop(*this, value); }

TempCounterMap TempTagScope::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void temp_tag_scope_create(TempTagScope& scope, const HashAndFormat& value) {
  LOG_TRACE(log_target, "Creating temp tag " + value.debug());
  std::lock_guard lock(scope.mutex_);
  // A new hash gets a zeroed entry here, and the increment below makes it valid for the map's rule
  // that no entry is all zero.
  std::uint64_t& n = count_of(scope.counters_[value.hash], value.format);
  if (n == std::numeric_limits<std::uint64_t>::max())
    throw std::overflow_error("temp tag count overflow");
  ++n;
}

void temp_tag_scope_on_drop(TempTagScope& scope, const HashAndFormat& value) {
  LOG_TRACE(log_target, "Dropping temp tag " + value.debug());
  std::lock_guard lock(scope.mutex_);
  const auto it = scope.counters_.find(value.hash);
  if (it == scope.counters_.end()) {
    LOG_WARN(log_target, "Decrementing non-existent temp tag");
    return;
  }
  std::uint64_t& n = count_of(it->second, value.format);
  // With counts {1, 0}, a HashSeq drop changes nothing, while a Raw drop gives {0, 0} and the
  // entry goes. The erase ends the life of n, so it comes last.
  if (n > 0) --n;
  if (it->second.raw == 0 && it->second.hash_seq == 0) scope.counters_.erase(it);
}

std::vector<HashAndFormat> temp_tag_scope_list(const TempTagScope& scope) {
  std::vector<HashAndFormat> out;
  std::lock_guard lock(scope.mutex_);
  for (const auto& [hash, c] : scope.counters_) {
    if (c.raw > 0) out.push_back(HashAndFormat::raw(hash));
    if (c.hash_seq > 0) out.push_back(HashAndFormat::hash_seq(hash));
  }
  return out;
}

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  if (this != &other) {
    // The old value must be counted down before its hook is overwritten, or its count would stay.
    // Emptying the other hook keeps the source's destructor from counting the moved value down
    // again.
    drop();
    hook_ = std::exchange(other.hook_, {});
    value_ = other.value_;
  }
  return *this;
}

void TempTag::drop() {
  // Atomic against the release of the scope's last share: either the scope
  // is alive for the whole decrement, or nothing happens.
  std::weak_ptr<TagDropHook> hook = std::exchange(hook_, {});
  // The hook is already empty, so a second drop does nothing. If this is the last share, the scope
  // is destroyed after on_drop has released its mutex.
  if (auto alive = hook.lock()) alive->on_drop(value_);
}

void temp_tag_leak(TempTag& tag) { tag.hook_.reset(); }

std::pair<Scope, std::shared_ptr<TempTagScope>> temp_tags_create_scope(TempTags& tags) {
  const Scope scope = ++tags.last_scope_;
  auto& entry = tags.scopes_[scope];
  if (!entry) entry = std::make_shared<TempTagScope>();
  return {scope, entry};
}

TempTag temp_tags_create(TempTags& tags, Scope scope, const HashAndFormat& value) {
  auto& entry = tags.scopes_[scope];
  if (!entry) entry = std::make_shared<TempTagScope>();
  // Counted before the handle exists: if this throws, no handle is left to lower a count that was
  // never raised.
  temp_tag_scope_create(*entry, value);
  return TempTag(value, std::weak_ptr<TagDropHook>(entry));
}

std::vector<HashAndFormat> temp_tags_list(const TempTags& tags) {
  std::vector<HashAndFormat> out;
  for (const auto& [scope, table] : tags.scopes_) {
    auto part = temp_tag_scope_list(*table);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

void temp_tags_end_scope(TempTags& tags, Scope scope) { tags.scopes_.erase(scope); }

}  // namespace quay_blobs::util

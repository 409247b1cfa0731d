// Temporary tags: in-process handles that keep a HashAndFormat alive (as a
// root for garbage collection) for as long as they exist, without writing to
// a store's tag table.
//
// Handles are counted, not recorded: each scope holds, per hash, one count
// for the Raw pair and one for the HashSeq pair. A `TempTags` table (one per
// store) maps scopes to their `TempTagScope`; scope 0 is the global one, each
// batch gets the next number.
//
// Threading: a `TempTags` table belongs to its store's actor and has no lock.
// A `TempTagScope` is shared (std::shared_ptr) by the table and a batch task,
// and weakly by its handles, which may be dropped on any thread; its counts
// sit under one mutex held only for a single count, decrement or listing.
// Dropping a handle whose scope has ended does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quay-blobs/hash/format.hpp"
#include "quay-blobs/hash/tag.hpp"

namespace quay_blobs::util {

using quay_blobs::hash::Hash;
using quay_blobs::hash::HashAndFormat;
using quay_blobs::hash::Scope;

// What a handle reports its drop to.
class TagDropHook {
 public:
  virtual ~TagDropHook() = default;
  virtual std::string debug() const = 0;
  virtual void on_drop(const HashAndFormat& value) = 0;
};

struct TempCounters {
  std::uint64_t raw = 0;
  std::uint64_t hash_seq = 0;
  // TempCounters { raw: 2, hash_seq: 0 }
  std::string debug() const;
  friend bool operator==(const TempCounters&, const TempCounters&) = default;
};

// No entry has both counts at zero.
using TempCounterMap = std::unordered_map<Hash, TempCounters>;
// TempCounterMap({Hash(...): TempCounters { ... }, ...})
std::string temp_counter_map_debug(const TempCounterMap& map);

class TempTagScope final : public TagDropHook {
 public:
  // TempTagScope(Mutex { data: <map>, poisoned: false, .. }), with "<locked>"
  // for the data while another thread holds the lock.
  std::string debug() const override;
  void on_drop(const HashAndFormat& value) override;

  // Test support: the counts as they stand.
  TempCounterMap counters() const;

 private:
  friend void temp_tag_scope_create(TempTagScope& scope, const HashAndFormat& value);
  friend void temp_tag_scope_on_drop(TempTagScope& scope, const HashAndFormat& value);
  friend std::vector<HashAndFormat> temp_tag_scope_list(const TempTagScope& scope);

  mutable std::mutex mutex_;
  TempCounterMap counters_;
};

// Counts one more handle of `value`. A count past 2^64 - 1 is fatal.
void temp_tag_scope_create(TempTagScope& scope, const HashAndFormat& value);
// Counts one handle of `value` less (never below zero); a hash the scope
// does not count gets the WARN "Decrementing non-existent temp tag".
void temp_tag_scope_on_drop(TempTagScope& scope, const HashAndFormat& value);
// The counted pairs: for each hash, (hash, Raw) then (hash, HashSeq).
std::vector<HashAndFormat> temp_tag_scope_list(const TempTagScope& scope);

// The handle. Move-only; its drop counts its value down in its scope.
class TempTag {
 public:
  // A handle without a hook: dropping it does nothing.
  explicit TempTag(HashAndFormat value) : value_(value) {}
  TempTag(HashAndFormat value, std::weak_ptr<TagDropHook> hook)
      : hook_(std::move(hook)), value_(value) {}
  TempTag(TempTag&& other) noexcept
      : hook_(std::exchange(other.hook_, {})), value_(other.value_) {}
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { drop(); }

  const HashAndFormat& hash_and_format() const { return value_; }
  const Hash& hash() const { return value_.hash; }
  hash::BlobFormat format() const { return value_.format; }
  std::string debug() const { return "TempTag { value: " + value_.debug() + " }"; }

 private:
  friend void temp_tag_leak(TempTag& tag);
  void drop();

  std::weak_ptr<TagDropHook> hook_;
  HashAndFormat value_;
};

// Gives up the handle's hook without running it: its count stays until the
// scope ends (in the global scope, for the store's life).
void temp_tag_leak(TempTag& tag);

// A store's table of scopes.
class TempTags {
 public:
  std::size_t scope_count() const { return scopes_.size(); }

 private:
  friend std::pair<Scope, std::shared_ptr<TempTagScope>> temp_tags_create_scope(TempTags& tags);
  friend TempTag temp_tags_create(TempTags& tags, Scope scope, const HashAndFormat& value);
  friend std::vector<HashAndFormat> temp_tags_list(const TempTags& tags);
  friend void temp_tags_end_scope(TempTags& tags, Scope scope);

  std::unordered_map<Scope, std::shared_ptr<TempTagScope>> scopes_;
  Scope last_scope_ = 0;
};

// A new batch scope: the next number (1 for a store's first batch) and a
// share of its empty table.
std::pair<Scope, std::shared_ptr<TempTagScope>> temp_tags_create_scope(TempTags& tags);
// A handle of `value` counted in `scope` (made on first use).
TempTag temp_tags_create(TempTags& tags, Scope scope, const HashAndFormat& value);
// Every pair with a positive count in any scope; a pair counted in two
// scopes is listed twice.
std::vector<HashAndFormat> temp_tags_list(const TempTags& tags);
// Removes the scope and gives up the table's share; unknown scopes are ignored.
void temp_tags_end_scope(TempTags& tags, Scope scope);

}  // namespace quay_blobs::util

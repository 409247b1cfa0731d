#include "lumbrel-core/space/testing/fake_claim_store.hpp"

namespace lumbrel_core::space::testing {

using errors::StoreError;

namespace {
StoreError busy() { return StoreError::Sqlite{{5, 5, "database is locked"}}; }

std::optional<StoreError> refuse(const SpaceClaim& row) {
  if (row.disk.empty()) return StoreError::Inconsistent{"a claim names its disk"};
  if (row.bytes > StoreError::max_storable) return StoreError::ValueOutOfRange{"bytes", row.bytes};
  return std::nullopt;
}
}  // namespace

std::optional<StoreError> FakeClaimStore::failure(Op op) const {
  if (failing_.contains(op)) return busy();
  return std::nullopt;
}

std::expected<std::vector<SpaceClaim>, StoreError> FakeClaimStore::list_space_claims() {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Op::List)) return std::unexpected(*f);
  std::vector<SpaceClaim> out;
  for (const auto& [key, row] : rows_) out.push_back(row);
  return out;
}

std::expected<void, StoreError> FakeClaimStore::put_space_claim(const Decide& decide) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Op::Put)) return std::unexpected(*f);
  std::vector<SpaceClaim> all;
  for (const auto& [key, row] : rows_) all.push_back(row);
  const std::vector<SpaceClaim> write = decide(all);
  for (const SpaceClaim& row : write) {
    if (auto refused = refuse(row)) return std::unexpected(*refused);  // rolled back: nothing written yet
  }
  for (const SpaceClaim& row : write) rows_[{row.coffer_id, row.kind}] = row;
  if (!write.empty()) ++writes_;
  return {};
}

std::expected<void, StoreError> FakeClaimStore::set_space_claim_bytes(const CofferId& coffer_id,
                                                                      SpaceClaimKind kind, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Op::SetBytes)) return std::unexpected(*f);
  if (bytes > StoreError::max_storable) return std::unexpected(StoreError(StoreError::ValueOutOfRange{"bytes", bytes}));
  ++writes_;
  if (auto it = rows_.find({coffer_id, kind}); it != rows_.end()) it->second.bytes = bytes;
  return {};
}

std::expected<void, StoreError> FakeClaimStore::delete_space_claim(const CofferId& coffer_id, SpaceClaimKind kind) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(Op::Delete)) return std::unexpected(*f);
  if (failing_delete_ == kind) return std::unexpected(busy());
  rows_.erase({coffer_id, kind});
  return {};
}

void FakeClaimStore::fail(Op op) {
  std::lock_guard lock(mutex_);
  failing_.insert(op);
}

void FakeClaimStore::fail_delete_of(SpaceClaimKind kind) {
  std::lock_guard lock(mutex_);
  failing_delete_ = kind;
}

void FakeClaimStore::heal() {
  std::lock_guard lock(mutex_);
  failing_.clear();
  failing_delete_.reset();
}

void FakeClaimStore::insert(SpaceClaim claim) {
  std::lock_guard lock(mutex_);
  rows_[{claim.coffer_id, claim.kind}] = std::move(claim);
}

std::vector<SpaceClaim> FakeClaimStore::claims() const {
  std::lock_guard lock(mutex_);
  std::vector<SpaceClaim> out;
  for (const auto& [key, row] : rows_) out.push_back(row);
  return out;
}

std::optional<SpaceClaim> FakeClaimStore::find(const CofferId& coffer_id, SpaceClaimKind kind) const {
  std::lock_guard lock(mutex_);
  if (auto it = rows_.find({coffer_id, kind}); it != rows_.end()) return it->second;
  return std::nullopt;
}

int FakeClaimStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace lumbrel_core::space::testing

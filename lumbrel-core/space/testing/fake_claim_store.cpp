/*
 * Keeps space claims in a map keyed by coffer and kind, so a second claim of the same key replaces
 * the first. The overridden operations first ask for an injected fault and only then touch the
 * map, so a failed call changes nothing. The mutex guards the rows, the write count and the delete
 * fault, and the test helpers take it too.
 */
#include "lumbrel-core/space/testing/fake_claim_store.hpp"

namespace lumbrel_core::space::testing {

using errors::StoreError;

namespace {
std::optional<StoreError> refuse(const SpaceClaim& row) {
  if (row.disk.empty()) return StoreError::Inconsistent{"a claim names its disk"};
  if (row.bytes > StoreError::max_storable) return StoreError::ValueOutOfRange{"bytes", row.bytes};
  return std::nullopt;
}
}  // namespace

store::StoreResult<std::vector<SpaceClaim>> FakeClaimStore::list_space_claims() {
  if (auto f = take_fault("list_space_claims")) return std::unexpected(*f);
  return claims();
}

// `decide` runs with the mutex held, which makes reading, deciding and writing one step. It must
// not call back into this store's claims: the mutex is not recursive.
store::StoreResult<std::vector<SpaceClaim>> FakeClaimStore::put_space_claim(const store::DecideClaims& decide) {
  if (auto f = take_fault("put_space_claim")) return std::unexpected(*f);
  std::lock_guard lock(claims_mutex_);
  std::vector<SpaceClaim> all;
  for (const auto& [key, row] : rows_) all.push_back(row);
  std::vector<SpaceClaim> write = decide(all);
  // All rows are checked before the first is stored, so a bad second row cannot leave the first
  // behind.
  for (const SpaceClaim& row : write) {
    if (auto refused = refuse(row)) return std::unexpected(*refused);  // rolled back: nothing written yet
  }
  for (const SpaceClaim& row : write) rows_[{row.coffer_id, row.kind}] = row;
  // An empty answer, as from a refused decision, does not count as a write.
  if (!write.empty()) ++writes_;
  return write;
}

store::StoreResult<void> FakeClaimStore::set_space_claim_bytes(const CofferId& coffer_id, ClaimKind kind,
                                                               std::uint64_t bytes) {
  if (auto f = take_fault("set_space_claim_bytes")) return std::unexpected(*f);
  if (bytes > StoreError::max_storable) return std::unexpected(StoreError(StoreError::ValueOutOfRange{"bytes", bytes}));
  std::lock_guard lock(claims_mutex_);
  ++writes_;
  // A missing row is no error and is not created, though the call still counts as a write.
  if (auto it = rows_.find({coffer_id, kind}); it != rows_.end()) it->second.bytes = bytes;
  return {};
}

store::StoreResult<void> FakeClaimStore::delete_space_claim(const CofferId& coffer_id, ClaimKind kind) {
  if (auto f = take_fault("delete_space_claim")) return std::unexpected(*f);
  std::lock_guard lock(claims_mutex_);
  if (failing_delete_ == kind) return std::unexpected(busy());
  // Erasing a missing row succeeds as well, and deletes are not counted in `writes_`.
  rows_.erase({coffer_id, kind});
  return {};
}

void FakeClaimStore::fail_delete_of(ClaimKind kind) {
  std::lock_guard lock(claims_mutex_);
  failing_delete_ = kind;
}

void FakeClaimStore::heal() {
  FaultyStateStore::heal();
  std::lock_guard lock(claims_mutex_);
  failing_delete_.reset();
}

void FakeClaimStore::insert(SpaceClaim claim) {
  std::lock_guard lock(claims_mutex_);
  // `std::move` is only a cast here; the key is built from the claim before the assignment moves
  // its contents out.
  rows_[{claim.coffer_id, claim.kind}] = std::move(claim);
}

std::vector<SpaceClaim> FakeClaimStore::claims() const {
  std::lock_guard lock(claims_mutex_);
  std::vector<SpaceClaim> out;
  for (const auto& [key, row] : rows_) out.push_back(row);
  return out;
}

std::optional<SpaceClaim> FakeClaimStore::find(const CofferId& coffer_id, ClaimKind kind) const {
  std::lock_guard lock(claims_mutex_);
  if (auto it = rows_.find({coffer_id, kind}); it != rows_.end()) return it->second;
  return std::nullopt;
}

int FakeClaimStore::writes() const {
  std::lock_guard lock(claims_mutex_);
  return writes_;
}

}  // namespace lumbrel_core::space::testing

// A state store whose space claims live in memory, with the database's
// refusals, and fault injection by operation name (FaultyStateStore). One
// mutex stands for the immediate transaction: two deciders never interleave.
// Operations other than the space claims' are not offered.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"

namespace lumbrel_core::space::testing {

using store::ClaimKind;
using store::SpaceClaim;

class FakeClaimStore final : public lumbrel_core::testing::store_faults::FaultyStateStore {
 public:
  FakeClaimStore() : FaultyStateStore(nullptr) {}

  store::StoreResult<std::vector<SpaceClaim>> list_space_claims() override;
  store::StoreResult<std::vector<SpaceClaim>> put_space_claim(const store::DecideClaims& decide) override;
  store::StoreResult<void> set_space_claim_bytes(const CofferId& coffer_id, ClaimKind kind,
                                                 std::uint64_t bytes) override;
  store::StoreResult<void> delete_space_claim(const CofferId& coffer_id, ClaimKind kind) override;

  // Only deletes of this kind fail (busy).
  void fail_delete_of(ClaimKind kind);
  void heal();

  // Writes the claim directly, as another program would have.
  void insert(SpaceClaim claim);
  std::vector<SpaceClaim> claims() const;
  std::optional<SpaceClaim> find(const CofferId& coffer_id, ClaimKind kind) const;
  // How many times claims were written (put rows, set bytes).
  int writes() const;

 private:
  mutable std::mutex claims_mutex_;
  std::map<std::pair<CofferId, ClaimKind>, SpaceClaim> rows_;
  std::optional<ClaimKind> failing_delete_;
  int writes_ = 0;
};

}  // namespace lumbrel_core::space::testing

// An in-memory SpaceClaimStore with the database's refusals and failure
// injection. One mutex stands for the immediate transaction: two deciders
// never interleave.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "lumbrel-core/space/claim.hpp"

namespace lumbrel_core::space::testing {

class FakeClaimStore final : public SpaceClaimStore {
 public:
  enum class Op { List, Put, SetBytes, Delete };

  std::expected<std::vector<SpaceClaim>, errors::StoreError> list_space_claims() override;
  std::expected<void, errors::StoreError> put_space_claim(const Decide& decide) override;
  std::expected<void, errors::StoreError> set_space_claim_bytes(const CofferId& coffer_id, SpaceClaimKind kind,
                                                                std::uint64_t bytes) override;
  std::expected<void, errors::StoreError> delete_space_claim(const CofferId& coffer_id,
                                                             SpaceClaimKind kind) override;

  // Every call of `op` fails (a busy database) until `heal`.
  void fail(Op op);
  // Only deletes of this kind fail.
  void fail_delete_of(SpaceClaimKind kind);
  void heal();

  // Writes the claim directly, as another program would have.
  void insert(SpaceClaim claim);
  std::vector<SpaceClaim> claims() const;
  std::optional<SpaceClaim> find(const CofferId& coffer_id, SpaceClaimKind kind) const;
  // How many times the claims were written (put rows, set bytes).
  int writes() const;

 private:
  std::optional<errors::StoreError> failure(Op op) const;

  mutable std::mutex mutex_;
  std::map<std::pair<CofferId, SpaceClaimKind>, SpaceClaim> rows_;
  std::set<Op> failing_;
  std::optional<SpaceClaimKind> failing_delete_;
  int writes_ = 0;
};

}  // namespace lumbrel_core::space::testing

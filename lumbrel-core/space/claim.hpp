// Space claims: rows of the ledger, and the store operations the ledger uses.
//
// A claim says that one coffer's holder claims `bytes` on `disk` for one kind
// of use. The primary key is (coffer id, kind): a coffer holds at most one
// claim of each kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/store_error.hpp"

namespace lumbrel_core::space {

enum class SpaceClaimKind : std::uint8_t {
  Cache = 0,     // a sharer's cache budget; held by the coffer's share lock
  Download = 1,  // a download's bytes still to come, on its output folder's disk
  Scratch = 2,   // the room a download keeps for its batches, on the data folder's disk
};

// "cache", "download", "scratch": the text stored in the `kind` column.
std::string_view space_claim_kind_text(SpaceClaimKind kind);
std::optional<SpaceClaimKind> space_claim_kind_from_text(std::string_view text);

struct SpaceClaim {
  CofferId coffer_id;
  SpaceClaimKind kind;
  std::string disk;  // never empty: the disk's text form
  std::uint64_t bytes;
  friend bool operator==(const SpaceClaim&, const SpaceClaim&) = default;
};

// The state database's space-claim operations, each one transaction.
class SpaceClaimStore {
 public:
  // Given every claim, returns the rows to write.
  using Decide = std::function<std::vector<SpaceClaim>(const std::vector<SpaceClaim>&)>;

  virtual ~SpaceClaimStore() = default;
  // Every claim, by coffer id and then kind.
  virtual std::expected<std::vector<SpaceClaim>, errors::StoreError> list_space_claims() = 0;
  // In one immediate transaction: reads every claim, calls `decide` exactly
  // once, upserts the rows it returns, commits. Any failure writes nothing.
  virtual std::expected<void, errors::StoreError> put_space_claim(const Decide& decide) = 0;
  virtual std::expected<void, errors::StoreError> set_space_claim_bytes(const CofferId& coffer_id,
                                                                        SpaceClaimKind kind, std::uint64_t bytes) = 0;
  // Deletes the claim if present.
  virtual std::expected<void, errors::StoreError> delete_space_claim(const CofferId& coffer_id,
                                                                     SpaceClaimKind kind) = 0;
};

}  // namespace lumbrel_core::space

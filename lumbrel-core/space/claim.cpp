/*
 * Maps claim kinds to the words stored in the ledger and back, matching exactly and giving nullopt
 * for other text.
 */
#include "lumbrel-core/space/claim.hpp"

namespace lumbrel_core::space {

std::string_view space_claim_kind_text(SpaceClaimKind kind) {
  switch (kind) {
    case SpaceClaimKind::Cache: return "cache";
    case SpaceClaimKind::Download: return "download";
    case SpaceClaimKind::Scratch: return "scratch";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "cache";
}

std::optional<SpaceClaimKind> space_claim_kind_from_text(std::string_view text) {
  if (text == "cache") return SpaceClaimKind::Cache;
  if (text == "download") return SpaceClaimKind::Download;
  if (text == "scratch") return SpaceClaimKind::Scratch;
  return std::nullopt;
}

}  // namespace lumbrel_core::space

// Whether 32 bytes are an Ed25519 public key: the one check behind every
// coffer id read from a record, a link or the state database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_core::manifest {

// True when the 32 bytes decompress to a point of the Ed25519 curve (any
// point, small order included; the high bit is the sign of x). Signatures are
// verified strictly apart from this.
bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes);

// The coffer id (public key) of 32 bytes that decompress to a point; none for
// any other bytes or length.
std::optional<CofferId> public_key_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace lumbrel_core::manifest

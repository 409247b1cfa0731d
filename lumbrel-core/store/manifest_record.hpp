// The signed manifest record as the state database keeps it: 137 bytes,
// the 73-byte record (version 1, coffer id, seq big-endian, manifest hash)
// followed by the 64-byte Ed25519 signature.
//
// A small codec of the store's own: it lays the bytes out exactly as they go
// on the record protocol, and reads them back with the same three checks
// (length, version, coffer id is a curve point). It never signs or verifies.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_core::store {

using Bytes32 = std::array<std::uint8_t, 32>;
// A BLAKE3 digest.
using Hash = Bytes32;

inline constexpr std::size_t record_length = 73;
inline constexpr std::size_t signed_record_length = 137;
inline constexpr std::uint8_t record_version = 1;

struct ManifestRecord {
  CofferId coffer_id;
  std::uint64_t seq = 0;
  Hash manifest_hash{};
  friend bool operator==(const ManifestRecord&, const ManifestRecord&) = default;
};

struct SignedManifestRecord {
  ManifestRecord record;
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const SignedManifestRecord&, const SignedManifestRecord&) = default;
};

// Why 137 stored bytes are not a signed record; `message()` gives the words.
struct RecordReadError {
  enum class Kind { WrongLength, UnsupportedVersion, InvalidCofferId } kind;
  std::size_t length = 0;
  std::uint8_t version = 0;
  std::string message() const;
};

std::array<std::uint8_t, signed_record_length> record_to_bytes(const SignedManifestRecord& rec);
std::expected<SignedManifestRecord, RecordReadError> record_from_bytes(std::span<const std::uint8_t> bytes);

// True when the 32 bytes decompress to a point of the Ed25519 curve (any
// point, small order included; the high bit is the sign of x).
bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace lumbrel_core::store

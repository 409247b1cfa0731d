// The signed manifest record that names one version of a coffer: the 73-byte
// record (version 1, coffer id, seq big-endian, manifest hash) and its 64-byte
// Ed25519 signature, 137 bytes in all, as kept in the state database and sent
// on the record protocol.
//
// The signature covers the 28-byte signing context followed by the 73 record
// bytes, plain Ed25519 with nothing else mixed in. The manifest hash is the
// BLAKE3 of the manifest blob as the coffer's cipher made it.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/errors/record_error.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::manifest {

using errors::FetchError;
using errors::RecordError;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t record_length = 73;
inline constexpr std::size_t signed_record_length = 137;
inline constexpr std::uint8_t record_version = 1;

// 27 printable characters and a zero byte, the same on every device.
inline constexpr std::array<std::uint8_t, 28> record_signing_context = [] {
  constexpr std::string_view text = "lumbrel-manifest-record-v01";
  static_assert(text.size() == 27);
  std::array<std::uint8_t, 28> out{};
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  out[27] = 0;
  return out;
}();

struct ManifestRecord {
  CofferId coffer_id;
  std::uint64_t seq = 0;
  Hash manifest_hash{};
  friend bool operator==(const ManifestRecord&, const ManifestRecord&) = default;
  // "ManifestRecord { coffer_id: CofferId(<hex>), seq: <n>, manifest_hash: <hex> }"
  std::string debug() const;
};

struct SignedManifestRecord {
  ManifestRecord record;
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const SignedManifestRecord&, const SignedManifestRecord&) = default;
  std::string debug() const;
};

// The receiver's ticket floor: no record below it is accepted.
struct TicketFloor {
  std::uint64_t seq = 0;
  Hash manifest_hash{};
};

std::array<std::uint8_t, record_length> record_bytes(const ManifestRecord& record);
// The 101 bytes that are signed: the context, then the record bytes.
std::array<std::uint8_t, record_signing_context.size() + record_length> record_message(const ManifestRecord& record);

SignedManifestRecord sign_manifest_record(const platform::crypto::Ed25519SigningKey& key, std::uint64_t seq,
                                          const Hash& manifest_hash);

std::array<std::uint8_t, signed_record_length> record_to_bytes(const SignedManifestRecord& record);
// Length 137, version 1, coffer id a curve point, in that order. The signature
// is not looked at.
std::expected<SignedManifestRecord, RecordError> record_from_bytes(std::span<const std::uint8_t> bytes);

// Same coffer, a strictly valid signature by it, not below the floor, and at
// the floor's seq the floor's manifest.
std::expected<ManifestRecord, RecordError> verify_manifest_record(const SignedManifestRecord& record,
                                                                  const CofferId& expected,
                                                                  const TicketFloor& floor);

// An answer of the record protocol: 0x00 and the 137 record bytes; 0x01 the
// owner does not share the coffer; 0x02 it has no record yet.
std::expected<SignedManifestRecord, FetchError> parse_record_response(std::span<const std::uint8_t> answer);

}  // namespace lumbrel_core::manifest

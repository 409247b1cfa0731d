/*
 * Converts manifest records to and from their fixed byte layout, signs them and checks them.
 * Signing and verifying both go through record_message, which builds on record_bytes, so the bytes
 * signed are the context plus the very bytes stored. A received answer passes through
 * parse_record_response and record_from_bytes, which check form only; verify_manifest_record must
 * follow before the contents are relied on.
 */
#include "lumbrel-core/manifest/record/record.hpp"

#include <algorithm>

#include "lumbrel-core/base/hex.hpp"
#include "lumbrel-core/manifest/record/point.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_core::manifest {

std::string ManifestRecord::debug() const {
  return platform::error::DebugBuilder("ManifestRecord")
      .field("coffer_id", coffer_id.debug())
      .field("seq", std::to_string(seq))
      .field("manifest_hash", base::to_hex(manifest_hash))
      .finish();
}

std::string SignedManifestRecord::debug() const {
  return errors::signed_manifest_record_debug(record.debug(), signature);
}

// Offsets: version at 0, coffer id at 1, seq at 33, manifest hash at 41. record_from_bytes reads
// the same offsets, so a change here must be made there too, and it also changes what signatures
// cover.
std::array<std::uint8_t, record_length> record_bytes(const ManifestRecord& record) {
  std::array<std::uint8_t, record_length> out{};
  out[0] = record_version;
  std::copy(record.coffer_id.bytes().begin(), record.coffer_id.bytes().end(), out.begin() + 1);
  // Highest byte first: i = 0 shifts by 56 into byte 33, i = 7 shifts by 0 into byte 40.
  for (std::size_t i = 0; i < 8; ++i) out[33 + i] = static_cast<std::uint8_t>(record.seq >> (56 - 8 * i));
  std::copy(record.manifest_hash.begin(), record.manifest_hash.end(), out.begin() + 41);
  return out;
}

std::array<std::uint8_t, record_signing_context.size() + record_length> record_message(const ManifestRecord& record) {
  std::array<std::uint8_t, record_signing_context.size() + record_length> msg{};
  std::copy(record_signing_context.begin(), record_signing_context.end(), msg.begin());
  const auto bytes = record_bytes(record);
  std::copy(bytes.begin(), bytes.end(), msg.begin() + record_signing_context.size());
  return msg;
}

SignedManifestRecord sign_manifest_record(const platform::crypto::Ed25519SigningKey& key, std::uint64_t seq,
                                          const Hash& manifest_hash) {
  SignedManifestRecord out;
  // The id is taken from the signing key, so the record names its own signer, and verification
  // under that id uses the matching key.
  out.record.coffer_id = CofferId(key.public_key());
  out.record.seq = seq;
  out.record.manifest_hash = manifest_hash;
  out.signature = key.sign(record_message(out.record));
  return out;
}

std::array<std::uint8_t, signed_record_length> record_to_bytes(const SignedManifestRecord& record) {
  std::array<std::uint8_t, signed_record_length> out{};
  const auto bytes = record_bytes(record.record);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  std::copy(record.signature.begin(), record.signature.end(), out.begin() + record_length);
  return out;
}

std::expected<SignedManifestRecord, RecordError> record_from_bytes(std::span<const std::uint8_t> bytes) {
  // Length comes first because everything below reads at fixed offsets.
  if (bytes.size() != signed_record_length) return std::unexpected(RecordError::WrongLength{bytes.size()});
  if (bytes[0] != record_version) return std::unexpected(RecordError::UnsupportedRecordVersion{bytes[0]});
  auto id = public_key_from_bytes(bytes.subspan(1, 32));
  if (!id) return std::unexpected(RecordError::BadCofferId{});
  SignedManifestRecord rec;
  rec.record.coffer_id = *id;
  // seq starts at 0 and takes in one byte per step, so the bytes 00 00 00 00 00 00 01 02 give 258.
  for (std::size_t i = 0; i < 8; ++i) rec.record.seq = rec.record.seq << 8 | bytes[33 + i];
  std::copy(bytes.begin() + 41, bytes.begin() + 73, rec.record.manifest_hash.begin());
  std::copy(bytes.begin() + 73, bytes.end(), rec.signature.begin());
  return rec;
}

std::expected<ManifestRecord, RecordError> verify_manifest_record(const SignedManifestRecord& record,
                                                                  const CofferId& expected,
                                                                  const TicketFloor& floor) {
  const ManifestRecord& r = record.record;
  // A cheap comparison before the costly signature check; it also makes a foreign record report
  // OtherCoffer whatever its signature.
  if (r.coffer_id != expected) return std::unexpected(RecordError::OtherCoffer{});
  // The message is rebuilt from the parsed fields, so a change to any of them after signing makes
  // the signature fail.
  const auto msg = record_message(r);
  if (!platform::crypto::ed25519_verify_strict(expected.bytes(), msg, record.signature)) {
    return std::unexpected(RecordError::BadSignature{});
  }
  // The floor is compared only after the signature holds, so these errors report a seq the
  // coffer's key really signed. With a floor at 10, seq 9 is refused, 10 needs the floor's
  // manifest hash, and 11 may name any manifest.
  if (r.seq < floor.seq) return std::unexpected(RecordError::OlderThanTicket{r.seq, floor.seq});
  if (r.seq == floor.seq && r.manifest_hash != floor.manifest_hash) {
    return std::unexpected(RecordError::TicketMismatch{r.seq});
  }
  return r;
}

// The first byte selects the meaning, and the rest must fit it exactly: 138 bytes in total for a
// record, a single byte for the two refusals. A trailing byte after a refusal makes the answer a
// protocol error.
std::expected<SignedManifestRecord, FetchError> parse_record_response(std::span<const std::uint8_t> answer) {
  auto unexpected_answer = [] {
    return std::unexpected(FetchError(FetchError::Protocol{"unexpected record response"}));
  };
  if (answer.empty()) return unexpected_answer();
  switch (answer[0]) {
    case 0: {
      auto rec = record_from_bytes(answer.subspan(1));
      // The record error survives only as text inside the protocol error, so callers handle one
      // error type.
      if (!rec) return std::unexpected(FetchError(FetchError::Protocol{rec.error().message()}));
      return *rec;
    }
    case 1:
      if (answer.size() == 1) return std::unexpected(FetchError(FetchError::UnknownCoffer{}));
      return unexpected_answer();
    case 2:
      if (answer.size() == 1) return std::unexpected(FetchError(FetchError::NoRecord{}));
      return unexpected_answer();
    default:
      return unexpected_answer();
  }
}

}  // namespace lumbrel_core::manifest

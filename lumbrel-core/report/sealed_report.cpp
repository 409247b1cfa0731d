/*
 * Signs, encrypts and opens readers' reports. Sealing checks the values, encodes them, signs the
 * bytes together with the coffer id, puts public key and signature in front, and encrypts the
 * whole under a key derived from the coffer key. Opening undoes this in reverse and decodes the
 * report only once decryption and signature have held. Both directions share the helpers for
 * associated data, signing message, percent and name, so what one writes the other expects.
 */
#include "lumbrel-core/report/sealed_report.hpp"

#include <algorithm>

#include "lumbrel-core/names/names.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::report {

namespace aead = platform::crypto::xchacha20poly1305;
using platform::crypto::SecretKey32;

namespace {

// Binds the ciphertext to its coffer: opening with another coffer id fails even when the key is
// right.
std::array<std::uint8_t, 33> associated_data(const CofferId& coffer) {
  std::array<std::uint8_t, 33> ad;
  ad[0] = 0x01;
  std::copy(coffer.bytes().begin(), coffer.bytes().end(), ad.begin() + 1);
  return ad;
}

// States other than downloading carry no percent and pass; 99 passes, 100 does not.
bool percent_out_of_range(const ReaderReport& report) {
  const auto* d = std::get_if<store::ReportState::Downloading>(&report.state.value);
  return d != nullptr && d->percent >= 100;
}

bool bad_name(const ReaderReport& report) {
  return report.name && !names::is_valid_receiver_name(*report.name);
}

}  // namespace

SecretKey32 derive_report_key(const SecretKey32& coffer_key) {
  platform::blake3::Hash derived = platform::blake3::derive_key(report_key_context, coffer_key.bytes());
  SecretKey32 key(derived);
  // Only after the key has been built from it: this clears the plain copy left on the stack.
  platform::crypto::wipe(derived.data(), derived.size());
  return key;
}

// All that precedes the report bytes has a fixed length, 36 + 1 + 32 = 69 bytes, so no two pairs
// of coffer and report give the same message.
std::vector<std::uint8_t> report_signing_message(const CofferId& coffer, std::span<const std::uint8_t> report_bytes) {
  // Sized up front and filled by position: the same bytes as appending, and
  // clear of g++ 12's false overflow warning on chained inserts.
  std::vector<std::uint8_t> message(report_signature_context.size() + 1 + CofferId::size + report_bytes.size());
  auto out = std::copy(report_signature_context.begin(), report_signature_context.end(), message.begin());
  *out++ = 0x01;
  out = std::copy(coffer.bytes().begin(), coffer.bytes().end(), out);
  std::copy(report_bytes.begin(), report_bytes.end(), out);
  return message;
}

std::expected<std::vector<std::uint8_t>, ReportError> seal_reader_report(
    const ReaderReport& report, const platform::crypto::Ed25519SigningKey& reader_key, const CofferId& coffer,
    const SecretKey32& coffer_key) {
  // The encoder does not check these, and opening would refuse the report, so they are caught
  // before anything is signed.
  if (percent_out_of_range(report)) return std::unexpected(ReportError::Malformed{});
  if (bad_name(report)) return std::unexpected(ReportError::BadName{});

  const std::vector<std::uint8_t> bytes = encode_report(report);
  const auto signature = reader_key.sign(report_signing_message(coffer, bytes));

  std::vector<std::uint8_t> payload;
  payload.reserve(payload_header_len + bytes.size());
  payload.insert(payload.end(), reader_key.public_key().begin(), reader_key.public_key().end());
  payload.insert(payload.end(), signature.begin(), signature.end());
  payload.insert(payload.end(), bytes.begin(), bytes.end());

  const SecretKey32 key = derive_report_key(coffer_key);
  // Must be new for every report, since the key is the same for all reports of a coffer and
  // XChaCha20-Poly1305 breaks down when a nonce repeats under one key.
  const auto nonce = platform::crypto::random_array<aead::nonce_len>();
  std::vector<std::uint8_t> sealed(sealed_overhead + payload.size());
  sealed[0] = report_version;
  std::copy(nonce.begin(), nonce.end(), sealed.begin() + 1);
  aead::seal(key, nonce, associated_data(coffer), payload, std::span(sealed).subspan(1 + aead::nonce_len));
  // 480 - 41 - 96 leaves 343 bytes for the encoded report.
  if (sealed.size() > max_sealed_report_len) return std::unexpected(ReportError::TooLong{});
  return sealed;
}

std::expected<OpenedReport, ReportError> open_reader_report(std::span<const std::uint8_t> sealed,
                                                            const CofferId& coffer, const SecretKey32& coffer_key) {
  if (sealed.size() > max_sealed_report_len) return std::unexpected(ReportError::TooLong{});
  if (sealed.size() < sealed_overhead) return std::unexpected(ReportError::Malformed{});
  if (sealed[0] != report_version) return std::unexpected(ReportError::UnknownVersion{});

  aead::Nonce nonce;
  std::copy(sealed.begin() + 1, sealed.begin() + 1 + aead::nonce_len, nonce.begin());
  const auto body = sealed.subspan(1 + aead::nonce_len);
  // Cannot wrap: at least 41 bytes came in, so the body holds at least the 16 of the tag.
  std::vector<std::uint8_t> payload(body.size() - aead::tag_len);
  {
    const SecretKey32 key = derive_report_key(coffer_key);
    // A wrong key, another coffer and altered bytes look alike here, so all of them end as
    // WrongKey.
    if (!aead::open(key, nonce, associated_data(coffer), body, payload)) {
      return std::unexpected(ReportError::WrongKey{});
    }
  }
  // Has to come before the fixed-size spans below, which read 96 bytes without a check. They point
  // into payload, so the key is copied out at the end.
  if (payload.size() < payload_header_len) return std::unexpected(ReportError::Malformed{});

  const std::span<const std::uint8_t, 32> public_key(payload.data(), 32);
  if (!platform::crypto::ed25519_is_valid_point(public_key)) return std::unexpected(ReportError::BadSignature{});
  const std::span<const std::uint8_t, 64> signature(payload.data() + 32, 64);
  const auto bytes = std::span<const std::uint8_t>(payload).subspan(payload_header_len);
  // Verifies the bytes as received, not a fresh encoding of the decoded report.
  if (!platform::crypto::ed25519_verify_strict(public_key, report_signing_message(coffer, bytes), signature)) {
    return std::unexpected(ReportError::BadSignature{});
  }

  auto report = decode_report(bytes);
  // A good signature shows who sent the report, not that its values are in range, so the sealing
  // checks are repeated.
  if (!report || percent_out_of_range(*report)) return std::unexpected(ReportError::Malformed{});
  if (bad_name(*report)) return std::unexpected(ReportError::BadName{});

  OpenedReport opened;
  std::copy(public_key.begin(), public_key.end(), opened.reader.begin());
  opened.report = std::move(*report);
  return opened;
}

}  // namespace lumbrel_core::report

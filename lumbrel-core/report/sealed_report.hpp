// Sealing and opening readers' reports. A receiver signs each report with its
// reader key for the coffer and encrypts it with a key derived from the
// coffer key, so the owner learns which reader sent it, that nobody changed
// it, and nobody without the coffer's link can read it on its way.
//
//   signed message  signature context | 0x01 | coffer id | report bytes
//   inner payload   reader public key (32) | signature (64) | report bytes
//   sealed report   0x01 | random nonce (24) | payload sealed with
//                   XChaCha20-Poly1305, associated data 0x01 | coffer id
//
// A sealed report is at most 480 bytes, so that the report protocol's request
// (coffer id + sealed report) stays within 512.
//
// Thread-safe: pure functions (the random nonce aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/report/report_bytes.hpp"
#include "lumbrel-core/report/report_error.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::report {

// The fixed contexts: the report key's derive_key context and the signature's
// prefix. They never change.
inline constexpr std::string_view report_key_context = "Lumbrel 2024-05-14 16:02:11 reader report sealing";
inline constexpr std::string_view report_signature_context = "Lumbrel 2024-05-14 reader report sig";

inline constexpr std::uint8_t report_version = 1;
inline constexpr std::size_t max_sealed_report_len = 480;
// The report protocol's request limit, named in ReportError's TooLong.
inline constexpr std::size_t report_request_limit = 512;
// 0x01, nonce, tag.
inline constexpr std::size_t sealed_overhead = 1 + 24 + 16;
// Public key and signature before the report bytes.
inline constexpr std::size_t payload_header_len = 32 + 64;

// The message the reader key signs.
std::vector<std::uint8_t> report_signing_message(const CofferId& coffer, std::span<const std::uint8_t> report_bytes);

std::expected<std::vector<std::uint8_t>, ReportError> seal_reader_report(
    const ReaderReport& report, const platform::crypto::Ed25519SigningKey& reader_key, const CofferId& coffer,
    const platform::crypto::SecretKey32& coffer_key);

struct OpenedReport {
  store::ReaderId reader;  // the reader's public key
  ReaderReport report;
};

// Opens a report made for `coffer`; the first failing check decides the error.
std::expected<OpenedReport, ReportError> open_reader_report(std::span<const std::uint8_t> sealed,
                                                            const CofferId& coffer,
                                                            const platform::crypto::SecretKey32& coffer_key);

// The report key of a coffer key (wipe it when done: it is a SecretKey32).
platform::crypto::SecretKey32 derive_report_key(const platform::crypto::SecretKey32& coffer_key);

}  // namespace lumbrel_core::report

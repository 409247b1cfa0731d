// RecordError: the error of checking a signed manifest record (the 73-byte
// record followed by its 64-byte signature), and the debug form of such a
// record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

// The fixed length of a signed record, as the `WrongLength` sentence names it.
inline constexpr std::size_t signed_record_len = 137;

namespace record_error {
// The length received.
struct WrongLength { std::size_t len; };
struct UnsupportedRecordVersion { std::uint8_t version; };
struct BadCofferId {};
struct OtherCoffer {};
struct BadSignature {};
struct OlderThanTicket { std::uint64_t seq; std::uint64_t ticket_seq; };
struct TicketMismatch { std::uint64_t seq; };
struct AcceptedMismatch { std::uint64_t seq; };
struct NotNewerThanAccepted { std::uint64_t seq; std::uint64_t accepted; };
}  // namespace record_error

class RecordError final
    : public platform::error::VariantError<record_error::WrongLength, record_error::UnsupportedRecordVersion,
                                           record_error::BadCofferId, record_error::OtherCoffer,
                                           record_error::BadSignature, record_error::OlderThanTicket,
                                           record_error::TicketMismatch, record_error::AcceptedMismatch,
                                           record_error::NotNewerThanAccepted> {
 public:
  using WrongLength = record_error::WrongLength;
  using UnsupportedRecordVersion = record_error::UnsupportedRecordVersion;
  using BadCofferId = record_error::BadCofferId;
  using OtherCoffer = record_error::OtherCoffer;
  using BadSignature = record_error::BadSignature;
  using OlderThanTicket = record_error::OlderThanTicket;
  using TicketMismatch = record_error::TicketMismatch;
  using AcceptedMismatch = record_error::AcceptedMismatch;
  using NotNewerThanAccepted = record_error::NotNewerThanAccepted;

  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
};

// The debug form of a signed manifest record:
// "SignedManifestRecord { record: <record's debug form>, signature: [1, 2, …] }",
// the signature as its 64 bytes in decimal.
std::string signed_manifest_record_debug(std::string_view record_debug,
                                         std::span<const std::uint8_t, 64> signature);

}  // namespace lumbrel_core::errors

/*
 * Renders the reasons for refusing a manifest record, as a sentence and as a debug form, and
 * prints a signed record with its signature. message() and debug() each visit v_ with one lambda
 * per alternative, so an alternative added to RecordError needs a lambda in both before the code
 * compiles.
 */
#include "lumbrel-core/errors/record_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;
using std::to_string;

// std::visit needs the same return type from each lambda. Those that return a bare literal
// therefore name std::string, as they would otherwise yield a const char*.
std::string RecordError::message() const {
  return std::visit(
      overloaded{
          [](const WrongLength& v) {
            return "manifest record has " + to_string(v.len) + " bytes, expected " + to_string(signed_record_len);
          },
          [](const UnsupportedRecordVersion& v) {
            // `version` is a std::uint8_t, which to_string takes as an int: version 7 gives the
            // digit "7", not the character with code 7.
            return "unsupported manifest record version " + to_string(v.version);
          },
          [](const BadCofferId&) -> std::string { return "manifest record has an invalid coffer id"; },
          [](const OtherCoffer&) -> std::string { return "manifest record belongs to another coffer"; },
          [](const BadSignature&) -> std::string { return "manifest record signature is invalid"; },
          [](const OlderThanTicket& v) {
            // The refused record's seq comes first, then the ticket's. Both are std::uint64_t, so
            // swapping them in an initialiser would compile and turn the sentence round.
            return "manifest record " + to_string(v.seq) + " is older than " + to_string(v.ticket_seq) +
                   ", the one in the ticket";
          },
          [](const TicketMismatch& v) {
            return "manifest record " + to_string(v.seq) +
                   " names a different manifest than the ticket with the same seq";
          },
          [](const AcceptedMismatch& v) {
            return "manifest record " + to_string(v.seq) +
                   " names a different manifest than the one already accepted with the same seq";
          },
          [](const NotNewerThanAccepted& v) {
            return "manifest record " + to_string(v.seq) + " is not newer than " + to_string(v.accepted) +
                   ", the latest already accepted";
          },
      },
      v_);
}

std::string RecordError::debug() const {
  return std::visit(
      overloaded{
          [](const WrongLength& v) { return B("WrongLength").item(to_string(v.len)).finish(); },
          [](const UnsupportedRecordVersion& v) {
            return B("UnsupportedRecordVersion").item(to_string(v.version)).finish();
          },
          [](const BadCofferId&) { return B("BadCofferId").finish(); },
          [](const OtherCoffer&) { return B("OtherCoffer").finish(); },
          [](const BadSignature&) { return B("BadSignature").finish(); },
          [](const OlderThanTicket& v) {
            return B("OlderThanTicket")
                .field("seq", to_string(v.seq))
                .field("ticket_seq", to_string(v.ticket_seq))
                .finish();
          },
          [](const TicketMismatch& v) { return B("TicketMismatch").field("seq", to_string(v.seq)).finish(); },
          [](const AcceptedMismatch& v) { return B("AcceptedMismatch").field("seq", to_string(v.seq)).finish(); },
          [](const NotNewerThanAccepted& v) {
            return B("NotNewerThanAccepted")
                .field("seq", to_string(v.seq))
                .field("accepted", to_string(v.accepted))
                .finish();
          },
      },
      v_);
}

// `record_debug` must already be rendered, as it is inserted without quotes or escapes. The fixed
// extent of 64 makes an array of another size fail to compile.
std::string signed_manifest_record_debug(std::string_view record_debug,
                                         std::span<const std::uint8_t, 64> signature) {
  std::string bytes = "[";
  for (std::size_t i = 0; i < signature.size(); ++i) {
    // The separator goes before each byte but the first, so bytes 0, 4, 8 start as "[0, 4, 8" and
    // no comma is left before the closing bracket.
    if (i > 0) bytes += ", ";
    bytes += to_string(signature[i]);
  }
  bytes += "]";
  return B("SignedManifestRecord").field("record", record_debug).field("signature", bytes).finish();
}

}  // namespace lumbrel_core::errors

/*
 * Turns a ticket-reading failure into text in two forms: a full sentence that explains the
 * problem, and a short debug form built from the alternative's name. Both functions visit the
 * variant held by the VariantError base and run the lambda for the alternative it holds. Each
 * visit must cover all the alternatives listed in that base, so one added there without a lambda
 * in both functions does not compile.
 */
#include "lumbrel-core/errors/ticket_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;
using std::to_string;

// std::visit needs one result type from all branches. Branches that return a bare literal
// therefore declare std::string, while those built with + already yield one.
std::string TicketError::message() const {
  return std::visit(
      overloaded{
          [](const NotATicket&) {
            return "this is not an Lumbrel ticket (expected " + std::string(link_prefix) + "\u2026)";
          },
          [](const TooLong&) -> std::string { return "the ticket is too long to be an Lumbrel ticket"; },
          [](const MissingSecret&) -> std::string {
            return "the ticket has no key at its end; was the whole link copied?";
          },
          [](const PublicPartDamaged&) -> std::string { return "the ticket is damaged or incomplete; ask for it again"; },
          [](const SecretPartDamaged&) -> std::string {
            return "the key part of the ticket is damaged, incomplete, or from another ticket";
          },
          [](const UnsupportedVersion& v) {
            // version is a std::uint8_t. to_string promotes it to int, so version 2 prints as the
            // digit "2" and not as a raw character.
            return "this ticket was made by a newer version of Lumbrel (format " + to_string(v.version) +
                   "); update Lumbrel";
          },
          [](const InvalidCofferId&) -> std::string { return "the ticket contains an invalid coffer id"; },
          [](const TooManyAddressHints& v) {
            // A count of 9 reads "the ticket has 9 address hints, at most 8 are allowed". The
            // limit is taken from max_address_hints, so changing the constant changes the sentence
            // too.
            return "the ticket has " + to_string(v.count) + " address hints, at most " +
                   to_string(max_address_hints) + " are allowed";
          },
          [](const InvalidRelayUrl&) -> std::string { return "the ticket contains an invalid relay URL"; },
          [](const PublicPartTooLong& v) {
            return "the ticket's public part is " + to_string(v.len) + " bytes, at most " +
                   to_string(max_public_part_len) + " are allowed";
          },
      },
      v_);
}

// Alternatives that carry a number add it as an item, so the value that caused the refusal is kept
// in this form as well.
std::string TicketError::debug() const {
  return std::visit(
      overloaded{
          [](const NotATicket&) { return B("NotATicket").finish(); },
          [](const TooLong&) { return B("TooLong").finish(); },
          [](const MissingSecret&) { return B("MissingSecret").finish(); },
          [](const PublicPartDamaged&) { return B("PublicPartDamaged").finish(); },
          [](const SecretPartDamaged&) { return B("SecretPartDamaged").finish(); },
          [](const UnsupportedVersion& v) { return B("UnsupportedVersion").item(to_string(v.version)).finish(); },
          [](const InvalidCofferId&) { return B("InvalidCofferId").finish(); },
          [](const TooManyAddressHints& v) { return B("TooManyAddressHints").item(to_string(v.count)).finish(); },
          [](const InvalidRelayUrl&) { return B("InvalidRelayUrl").finish(); },
          [](const PublicPartTooLong& v) { return B("PublicPartTooLong").item(to_string(v.len)).finish(); },
      },
      v_);
}

}  // namespace lumbrel_core::errors

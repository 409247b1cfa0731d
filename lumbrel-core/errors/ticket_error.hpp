// TicketError: the error of reading a pasted link or ticket.
//
// `link_prefix` is the start of every link the program writes; the ticket
// reader and writer use this same value, and `NotATicket` names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

inline constexpr std::string_view link_prefix = "https://lumbrel.link/s/#";
// The reader's limits, as the sentences name them.
inline constexpr std::size_t max_address_hints = 8;
inline constexpr std::size_t max_public_part_len = 1024;

namespace ticket_error {
struct NotATicket {};
struct TooLong {};
struct MissingSecret {};
struct PublicPartDamaged {};
struct SecretPartDamaged {};
struct UnsupportedVersion { std::uint8_t version; };
struct InvalidCofferId {};
// The count found.
struct TooManyAddressHints { std::size_t count; };
struct InvalidRelayUrl {};
// The decoded length.
struct PublicPartTooLong { std::size_t len; };
}  // namespace ticket_error

class TicketError final
    : public platform::error::VariantError<ticket_error::NotATicket, ticket_error::TooLong,
                                           ticket_error::MissingSecret, ticket_error::PublicPartDamaged,
                                           ticket_error::SecretPartDamaged, ticket_error::UnsupportedVersion,
                                           ticket_error::InvalidCofferId, ticket_error::TooManyAddressHints,
                                           ticket_error::InvalidRelayUrl, ticket_error::PublicPartTooLong> {
 public:
  using NotATicket = ticket_error::NotATicket;
  using TooLong = ticket_error::TooLong;
  using MissingSecret = ticket_error::MissingSecret;
  using PublicPartDamaged = ticket_error::PublicPartDamaged;
  using SecretPartDamaged = ticket_error::SecretPartDamaged;
  using UnsupportedVersion = ticket_error::UnsupportedVersion;
  using InvalidCofferId = ticket_error::InvalidCofferId;
  using TooManyAddressHints = ticket_error::TooManyAddressHints;
  using InvalidRelayUrl = ticket_error::InvalidRelayUrl;
  using PublicPartTooLong = ticket_error::PublicPartTooLong;

  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
};

}  // namespace lumbrel_core::errors

/*
 * Saves a link by encoding it to text and setting the bytes in the key store, and loads it by
 * getting the bytes, checking them and parsing them back. Both sides derive the entry's name from
 * the coffer id, so one finds what the other wrote. Encoding comes before the store is touched, so
 * a ticket that cannot be encoded leaves the entry as it was.
 */
#include "app/receiving/link/received_link.hpp"

#include <span>
#include <string>

#include "lumbrel-core/keys/secret_name.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::receiving::link {

using lumbrel_core::keys::SecretName;

std::expected<void, AppError> save_received_link(const KeyStore& keys, const Ticket& ticket) {
  auto text = lumbrel_core::ticket::encode_ticket(ticket, "");
  if (!text) return std::unexpected(AppError(text.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  auto set = keys.set(SecretName::ticket(ticket.coffer_id), std::span<const std::uint8_t>(bytes, text->size()));
  if (!set) return std::unexpected(AppError(set.error()));
  return {};
}

std::expected<Ticket, AppError> load_received_link(const KeyStore& keys, const CofferId& coffer_id) {
  auto secret = keys.get(SecretName::ticket(coffer_id));
  if (!secret) return std::unexpected(AppError(secret.error()));
  // Two layers are told apart: an error is the store's own failure, while an empty optional inside
  // a success is a missing entry.
  if (!*secret) return std::unexpected(AppError::msg(std::string(link_not_saved)));
  auto bytes = (*secret)->bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!platform::unicode::is_valid_utf8(text)) {
    return std::unexpected(AppError::msg("the saved bytes are not UTF-8 text").context(std::string(link_damaged)));
  }
  auto ticket = lumbrel_core::ticket::parse_ticket(text);
  if (!ticket) return std::unexpected(AppError::msg(std::string(link_damaged)));
  return std::move(*ticket);
}

Ticket clone_ticket(const Ticket& ticket) {
  // Copied field by field, so a field added to Ticket must be added here too, or the copy keeps
  // its default.
  Ticket copy;
  copy.coffer_id = ticket.coffer_id;
  copy.owner_node_id = ticket.owner_node_id;
  copy.seq = ticket.seq;
  copy.manifest_hash = ticket.manifest_hash;
  copy.hints = ticket.hints;
  copy.key = ticket.key;
  return copy;
}

}  // namespace lumbrel_app::receiving::link

// SecretName: the name of one secret in the secret store, and its entry name,
// the text under which the store keeps it.
//
//   NodeKey        "node-key"
//   CofferNodeKey  "coffer/{id}/node-key"
//   SigningKey     "coffer/{id}/signing-key"
//   CofferKey      "coffer/{id}/coffer-key"
//   Ticket         "coffer/{id}/ticket"
//   ReaderKey      "coffer/{id}/reader-key"
//   HealthCheck    "health-check/{n}"   ({n}: 8 bytes as 16 lowercase digits)
//
// Entry names hold only ASCII letters, digits, '-' and '/', never '.'.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_core::keys {

enum class SecretKind : std::uint8_t {
  NodeKey = 0,
  CofferNodeKey = 1,
  SigningKey = 2,
  CofferKey = 3,
  Ticket = 4,
  ReaderKey = 5,
  HealthCheck = 6,
};

class SecretName {
 public:
  using HealthCheckId = std::array<std::uint8_t, 8>;

  static SecretName node_key() { return SecretName(SecretKind::NodeKey, {}); }
  static SecretName coffer_node_key(const CofferId& id) { return SecretName(SecretKind::CofferNodeKey, id.bytes()); }
  static SecretName signing_key(const CofferId& id) { return SecretName(SecretKind::SigningKey, id.bytes()); }
  static SecretName coffer_key(const CofferId& id) { return SecretName(SecretKind::CofferKey, id.bytes()); }
  static SecretName ticket(const CofferId& id) { return SecretName(SecretKind::Ticket, id.bytes()); }
  static SecretName reader_key(const CofferId& id) { return SecretName(SecretKind::ReaderKey, id.bytes()); }
  static SecretName health_check(const HealthCheckId& n);

  SecretKind kind() const { return kind_; }
  // The kind's tag number.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_); }
  // The coffer the secret belongs to; none for NodeKey and HealthCheck.
  std::optional<CofferId> coffer() const;

  // The entry name of the table above; also the name's display form.
  std::string entry_name() const;
  // Debug form: the kind and its payload, e.g. "CofferKey(CofferId(…))".
  std::string debug() const;

  friend auto operator<=>(const SecretName&, const SecretName&) = default;

 private:
  SecretName(SecretKind kind, const CofferId::Bytes& payload) : kind_(kind), payload_(payload) {}

  SecretKind kind_;
  CofferId::Bytes payload_;  // the coffer id, the 8 health-check bytes then zeros, or zeros
};

// The entry name of `name`.
std::string secret_entry_name(const SecretName& name);

}  // namespace lumbrel_core::keys

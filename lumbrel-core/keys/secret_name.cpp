/*
 * Builds secret names and renders them as text. A name is a kind plus one fixed-size payload, and
 * the kind decides how the payload is read: as a coffer id, as a short health-check value, or not
 * at all. Both text forms switch on the kind and read the same payload.
 */
#include "lumbrel-core/keys/secret_name.hpp"

#include <algorithm>

#include "lumbrel-core/base/hex.hpp"

namespace lumbrel_core::keys {

SecretName SecretName::health_check(const HealthCheckId& n) {
  // Zeroed first, so the bytes after the eight copied ones are defined and names of equal
  // health-check ids compare equal.
  CofferId::Bytes payload{};
  std::copy(n.begin(), n.end(), payload.begin());
  return SecretName(SecretKind::HealthCheck, payload);
}

std::optional<CofferId> SecretName::coffer() const {
  // The payload of these two kinds is no coffer id and must not be given out as one.
  if (kind_ == SecretKind::NodeKey || kind_ == SecretKind::HealthCheck) return std::nullopt;
  return CofferId(payload_);
}

std::string SecretName::entry_name() const {
  const auto coffer_entry = [this](const char* leaf) {
    return "coffer/" + base::to_hex(payload_) + "/" + leaf;
  };
  switch (kind_) {
    case SecretKind::NodeKey: return "node-key";
    case SecretKind::CofferNodeKey: return coffer_entry("node-key");
    case SecretKind::SigningKey: return coffer_entry("signing-key");
    case SecretKind::CofferKey: return coffer_entry("coffer-key");
    case SecretKind::Ticket: return coffer_entry("ticket");
    case SecretKind::ReaderKey: return coffer_entry("reader-key");
    case SecretKind::HealthCheck:
      // Only the first 8 payload bytes are the id; the zero padding stays out, which gives 16 hex
      // digits.
      return "health-check/" + base::to_hex(std::span(payload_).first(sizeof(HealthCheckId)));
  }
  // Reached only if the kind holds a value outside the enumeration.
  return {};
}

std::string SecretName::debug() const {
  const auto with_coffer = [this](const char* kind) {
    return std::string(kind) + "(" + CofferId(payload_).debug() + ")";
  };
  switch (kind_) {
    case SecretKind::NodeKey: return "NodeKey";
    case SecretKind::CofferNodeKey: return with_coffer("CofferNodeKey");
    case SecretKind::SigningKey: return with_coffer("SigningKey");
    case SecretKind::CofferKey: return with_coffer("CofferKey");
    case SecretKind::Ticket: return with_coffer("Ticket");
    case SecretKind::ReaderKey: return with_coffer("ReaderKey");
    case SecretKind::HealthCheck:
      return "HealthCheck(" + base::to_hex(std::span(payload_).first(sizeof(HealthCheckId))) + ")";
  }
  return {};
}

std::string secret_entry_name(const SecretName& name) { return name.entry_name(); }

}  // namespace lumbrel_core::keys

// SecretServiceStore: the credential layer over the freedesktop Secret Service
// (through libsecret), the system secret store of Linux desktops.
//
// A credential is one item of the default collection with the attributes
// "service" and "username"; its label is the user name, "." and the service
// name. The secret's bytes are stored and read back unchanged. Items persist
// until deleted.
//
// Thread-safe: each call is a synchronous D-Bus exchange of its own.
#pragma once

#include <memory>

#include "platform/secrets/credential_store.hpp"

namespace platform::secrets {

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore() = default;

  Persistence persistence() const override { return Persistence::UntilDelete; }
  std::expected<crypto::SecretBuffer, CredentialError> get_secret(const CredentialId& id) override;
  std::expected<void, CredentialError> set_secret(const CredentialId& id,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialError> delete_credential(const CredentialId& id) override;
};

}  // namespace platform::secrets

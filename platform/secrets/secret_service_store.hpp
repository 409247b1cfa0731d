// SecretServiceStore: the credential layer over the freedesktop Secret Service
// (through libsecret), the system secret store of Linux desktops.
//
// A credential is one item of the default collection with the attributes
// "service" and "username"; its label is the user name, "." and the service
// name. The secret's bytes are stored and read back unchanged. Items persist
// until deleted.
//
// Each call has a limit in all (`answer_limit`): libsecret waits for the bus,
// the service and any prompt as long as they take, and a bus that takes the
// connection and never answers would hold the calling thread for ever. Past
// the limit the call is cancelled and fails as a platform failure whose text
// says so.
//
// Thread-safe: each call is a synchronous D-Bus exchange of its own.
#pragma once

#include <chrono>
#include <memory>

#include "platform/secrets/credential_store.hpp"

namespace platform::secrets {

class SecretServiceStore final : public CredentialStore {
 public:
  static constexpr std::chrono::milliseconds default_answer_limit{60'000};

  explicit SecretServiceStore(std::chrono::milliseconds answer_limit = default_answer_limit)
      : answer_limit_(answer_limit) {}

  Persistence persistence() const override { return Persistence::UntilDelete; }
  std::expected<crypto::SecretBuffer, CredentialError> get_secret(const CredentialId& id) override;
  std::expected<void, CredentialError> set_secret(const CredentialId& id,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialError> delete_credential(const CredentialId& id) override;

 private:
  std::chrono::milliseconds answer_limit_;
};

}  // namespace platform::secrets

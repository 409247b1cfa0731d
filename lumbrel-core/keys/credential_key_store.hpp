// CredentialKeyStore: the KeyStore over the operating system's credential
// layer (platform/secrets). Each secret is the credential of service
// "lumbrel" and user name = its entry name; its bytes are stored unchanged.
// Failures of the layer are classified into KeyStoreError.
//
// open_key_store chooses the store from the device's recorded backend: this
// build opens the Secret Service and refuses every other backend.
//
// Thread-safe when the credential store is (both of platform/secrets are).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/keys/secret_backend.hpp"
#include "platform/secrets/credential_store.hpp"

namespace lumbrel_core::keys {

inline constexpr std::string_view credential_service = "lumbrel";

class CredentialKeyStore final : public KeyStore {
 public:
  CredentialKeyStore(std::shared_ptr<platform::secrets::CredentialStore> credentials, std::string description)
      : credentials_(std::move(credentials)), description_(std::move(description)) {}

  std::string describe() const override { return description_; }
  bool loses_secrets() const override;
  std::expected<void, KeyStoreError> set(const SecretName& name,
                                         std::span<const std::uint8_t> secret) const override;
  std::expected<std::optional<SecretBuffer>, KeyStoreError> get(const SecretName& name) const override;
  std::expected<void, KeyStoreError> delete_(const SecretName& name) const override;

  // The credential that holds `name`.
  static platform::secrets::CredentialId credential_entry(const SecretName& name);

 private:
  std::shared_ptr<platform::secrets::CredentialStore> credentials_;
  std::string description_;
};

// The KeyStoreError for a failure the credential layer reported.
KeyStoreError classify_secret_store_error(std::string_view store, const platform::secrets::CredentialError& error);

// The key store of `backend`: the Secret Service opens (and never fails to
// open; its failures come with its operations); every other backend fails with
// Unavailable.
std::expected<std::unique_ptr<KeyStore>, errors::SetupError> open_key_store(const SecretBackend& backend);

}  // namespace lumbrel_core::keys

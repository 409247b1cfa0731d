/*
 * Keeps secrets in the operating system's credential layer and turns that layer's failures into
 * KeyStoreError. set, get and delete_ build the credential id with credential_entry, make one call
 * on the shared store, and hand a failure to classify_secret_store_error together with the
 * description, so the error names the store. For get and delete_ an absent entry is an ordinary
 * outcome, which they filter out before classifying. open_key_store builds the object from a
 * recorded backend.
 */
#include "lumbrel-core/keys/credential_key_store.hpp"

#include "platform/secrets/secret_service_store.hpp"

namespace lumbrel_core::keys {

using platform::secrets::CredentialError;
using platform::secrets::CredentialErrorKind;

// These two values are the whole lookup key. Changing how either is formed would make secrets that
// are already stored impossible to find.
platform::secrets::CredentialId CredentialKeyStore::credential_entry(const SecretName& name) {
  return {std::string(credential_service), name.entry_name()};
}

// Anything but UntilDelete counts as losing secrets, so a persistence value added later is
// reported as lossy until this line is changed.
bool CredentialKeyStore::loses_secrets() const {
  return credentials_->persistence() != platform::secrets::Persistence::UntilDelete;
}

std::expected<void, KeyStoreError> CredentialKeyStore::set(const SecretName& name,
                                                           std::span<const std::uint8_t> secret) const {
  auto done = credentials_->set_secret(credential_entry(name), secret);
  if (!done) return std::unexpected(classify_secret_store_error(description_, done.error()));
  return {};
}

std::expected<std::optional<SecretBuffer>, KeyStoreError> CredentialKeyStore::get(const SecretName& name) const {
  auto got = credentials_->get_secret(credential_entry(name));
  if (got) return std::optional<SecretBuffer>(std::move(*got));
  // Absence is a success that holds an empty optional. read_secret_key32 and copy_device_keys rely
  // on this to tell a missing key from a store that failed.
  if (got.error().kind == CredentialErrorKind::NoEntry) return std::optional<SecretBuffer>();
  return std::unexpected(classify_secret_store_error(description_, got.error()));
}

std::expected<void, KeyStoreError> CredentialKeyStore::delete_(const SecretName& name) const {
  auto done = credentials_->delete_credential(credential_entry(name));
  // Deleting an entry that is not there succeeds, so a deletion can be repeated after an
  // interrupted run.
  if (done || done.error().kind == CredentialErrorKind::NoEntry) return {};
  return std::unexpected(classify_secret_store_error(description_, done.error()));
}

KeyStoreError classify_secret_store_error(std::string_view store_view, const CredentialError& error) {
  const std::string store(store_view);
  const auto backend = [&](std::string reason) { return KeyStoreError(KeyStoreError::Backend{store, std::move(reason)}); };
  switch (error.kind) {
    case CredentialErrorKind::PlatformFailure:
      // The code is searched for in the error text. The comma belongs to the pattern: in the check
      // below, "code: -128" without it would also match "code: -1281,".
      if (error.text.find("code: -25308,") != std::string::npos) {
        return KeyStoreError::AccessDenied{store, "the keychain is locked until you log in"};
      }
      if (error.text.find("code: -128,") != std::string::npos) return KeyStoreError::UserDenied{store};
      return backend("platform failure: " + error.text);
    case CredentialErrorKind::NoStorageAccess: return KeyStoreError::AccessDenied{store, error.text};
    case CredentialErrorKind::NoDefaultStore: return KeyStoreError::Unavailable{store, "no store was configured"};
    // get and delete_ deal with NoEntry themselves, so from this class it arrives here only if set
    // reports it.
    case CredentialErrorKind::NoEntry: return backend("entry not found");
    case CredentialErrorKind::BadEncoding: return backend("stored value has a bad encoding");
    case CredentialErrorKind::BadDataFormat: return backend("stored value has a bad format");
    case CredentialErrorKind::BadStoreFormat: return backend("store has a bad format");
    case CredentialErrorKind::TooLong: return backend("value too long");
    case CredentialErrorKind::Invalid: return backend("invalid argument");
    case CredentialErrorKind::Ambiguous: return backend("more than one matching entry");
    case CredentialErrorKind::NotSupportedByStore: return backend("not supported by the store");
    case CredentialErrorKind::Other: break;
  }
  // Reached for Other, and for a value outside the enumerators, so the function has a result on
  // all paths.
  return backend("unknown error");
}

std::expected<std::unique_ptr<KeyStore>, errors::SetupError> open_key_store(const SecretBackend& backend) {
  if (backend.kind == SecretBackend::Kind::SecretService) {
    return std::make_unique<CredentialKeyStore>(std::make_shared<platform::secrets::SecretServiceStore>(),
                                                describe_secret_backend(backend));
  }
  return std::unexpected(errors::SetupError(KeyStoreError(KeyStoreError::Unavailable{
      describe_secret_backend(backend), "this system does not have it, or it needs a passphrase"})));
}

}  // namespace lumbrel_core::keys

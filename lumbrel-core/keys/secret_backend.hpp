// Where this device keeps its secrets (the device row's SecretBackend), as
// this module describes and compares it.
//
//   SecretService      "the Secret Service"
//   Keychain           "the macOS keychain"
//   ProtectedKeychain  "the macOS data protection keychain"
//   CredentialManager  "the Windows Credential Manager"
//   KeyFile (path)     "the key file {path}"
//
// This build opens only the Secret Service; the others are recognised,
// described in messages and refused (see open_key_store).
#pragma once

#include <string>

#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::keys {

using store::SecretBackend;

// The description for messages.
std::string describe_secret_backend(const SecretBackend& backend);

// The same backend: the same kind and, for key files, paths equal component
// by component ('/' and '\' both separate; repeated or trailing separators
// do not count).
bool same_secret_backend(const SecretBackend& a, const SecretBackend& b);

// The backend this build uses.
inline SecretBackend this_system_backend() { return SecretBackend{SecretBackend::Kind::SecretService, {}}; }

}  // namespace lumbrel_core::keys

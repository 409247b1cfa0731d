// The credential layer: an operating-system store of named secrets, addressed
// by a service name and a user name, holding opaque bytes.
//
// Implementations: the Secret Service (secret_service_store.hpp) and an
// in-memory store with fault injection for tests (memory_store.hpp). Every
// operation blocks until the store answers; call them off asynchronous workers.
//
// Thread-safe: implementations may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"

namespace platform::secrets {

// What went wrong, in the kinds every credential store reports.
enum class CredentialErrorKind {
  PlatformFailure,      // the platform's own failure, described by `text`
  NoStorageAccess,      // the store exists but refuses access (locked, dismissed), `text` says why
  NoDefaultStore,       // no store is configured
  NoEntry,              // no credential of that service and user
  BadEncoding,          // a stored value is not in the expected encoding
  BadDataFormat,        // a stored value is in a wrong format
  BadStoreFormat,       // the store itself is in a wrong format
  TooLong,              // a value or attribute is too long for the store
  Invalid,              // an invalid argument, `text` names it
  Ambiguous,            // several credentials match
  NotSupportedByStore,  // the store does not offer the operation
  Other,
};

std::string_view credential_error_kind_name(CredentialErrorKind kind);

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;

  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

// How long a store keeps what it is given.
enum class Persistence {
  EntryOnly,     // only as long as the entry object lives
  ProcessOnly,   // until the process ends
  UntilReboot,   // until the machine restarts
  UntilDelete,   // until it is deleted
};

struct CredentialId {
  std::string service;
  std::string user;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual Persistence persistence() const = 0;
  // The stored bytes, or NoEntry.
  virtual std::expected<crypto::SecretBuffer, CredentialError> get_secret(const CredentialId& id) = 0;
  // Writes or overwrites the credential.
  virtual std::expected<void, CredentialError> set_secret(const CredentialId& id,
                                                          std::span<const std::uint8_t> secret) = 0;
  // Removes the credential; NoEntry when there is none.
  virtual std::expected<void, CredentialError> delete_credential(const CredentialId& id) = 0;

 protected:
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = default;
  CredentialStore& operator=(const CredentialStore&) = default;
};

}  // namespace platform::secrets

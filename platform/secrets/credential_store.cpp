/*
 * Gives each credential error kind a fixed name, spelled like its enumerator. The returned views
 * point at string literals, so they stay valid for the whole run.
 */
#include "platform/secrets/credential_store.hpp"

namespace platform::secrets {

std::string_view credential_error_kind_name(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::PlatformFailure: return "PlatformFailure";
    case CredentialErrorKind::NoStorageAccess: return "NoStorageAccess";
    case CredentialErrorKind::NoDefaultStore: return "NoDefaultStore";
    case CredentialErrorKind::NoEntry: return "NoEntry";
    case CredentialErrorKind::BadEncoding: return "BadEncoding";
    case CredentialErrorKind::BadDataFormat: return "BadDataFormat";
    case CredentialErrorKind::BadStoreFormat: return "BadStoreFormat";
    case CredentialErrorKind::TooLong: return "TooLong";
    case CredentialErrorKind::Invalid: return "Invalid";
    case CredentialErrorKind::Ambiguous: return "Ambiguous";
    case CredentialErrorKind::NotSupportedByStore: return "NotSupportedByStore";
    case CredentialErrorKind::Other: return "Other";
  }
  // Reached only by a value cast from outside the enumerators. Without a default case, compilers
  // can warn when a new kind has no name here.
  return "Other";
}

}  // namespace platform::secrets

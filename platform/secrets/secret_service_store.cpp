#include "platform/secrets/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace platform::secrets {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.lumbrel.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

CredentialError classify(const GError* error) {
  const std::string text = error->message != nullptr ? error->message : "unknown failure";
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return {CredentialErrorKind::NoStorageAccess, text};
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return {CredentialErrorKind::NoEntry, text};
      case SECRET_ERROR_INVALID_FILE_FORMAT:
        return {CredentialErrorKind::BadStoreFormat, text};
      default:
        break;
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    return {CredentialErrorKind::NoStorageAccess, text};
  }
  return {CredentialErrorKind::PlatformFailure, text};
}

std::expected<void, CredentialError> check_id(const CredentialId& id) {
  if (id.service.empty() || id.user.empty()) {
    return std::unexpected(CredentialError{CredentialErrorKind::Invalid, "service and user must not be empty"});
  }
  return {};
}

}  // namespace

std::expected<crypto::SecretBuffer, CredentialError> SecretServiceStore::get_secret(const CredentialId& id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  ErrorGuard guard;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &guard.error, "service",
                                                          id.service.c_str(), "username", id.user.c_str(),
                                                          nullptr);
  if (guard.error != nullptr) return std::unexpected(classify(guard.error));
  if (value == nullptr) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  crypto::SecretBuffer out(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
  secret_value_unref(value);  // libsecret keeps the value in wiped, non-pageable memory
  return out;
}

std::expected<void, CredentialError> SecretServiceStore::set_secret(const CredentialId& id,
                                                                    std::span<const std::uint8_t> secret) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  const std::string label = id.user + "." + id.service;
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  ErrorGuard guard;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &guard.error, "service",
      id.service.c_str(), "username", id.user.c_str(), nullptr);
  secret_value_unref(value);
  if (guard.error != nullptr) return std::unexpected(classify(guard.error));
  if (!stored) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the item was not stored"});
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::delete_credential(const CredentialId& id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  ErrorGuard guard;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &guard.error, "service",
                                                      id.service.c_str(), "username", id.user.c_str(), nullptr);
  if (guard.error != nullptr) return std::unexpected(classify(guard.error));
  if (!removed) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  return {};
}

}  // namespace platform::secrets

#include "platform/secrets/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <string>

#include "platform/gio/call_limit.hpp"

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

using platform::gio::CallLimit;

CredentialError limit_failure(const CallLimit& limit) {
  return {CredentialErrorKind::PlatformFailure, "no answer within " + limit.text()};
}

CredentialError classify(const GError* error, const CallLimit& limit) {
  // Cancelled by the limit, whatever step it was in.
  if (limit.passed()) return limit_failure(limit);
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

// The items of a credential, unlocked. A locked item is not reported as
// absent: libsecret's plain lookups would answer "nothing" for an item they
// could not unlock, and a deletion would seem done.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList(ItemList&& o) noexcept : list(o.list) { o.list = nullptr; }
  ~ItemList() {
    if (list != nullptr) g_list_free_full(list, g_object_unref);
  }
};

// The Secret Service, a reference the caller releases. The process shares one
// bus connection, and a thread that waits for a greeting another thread made
// gets that one's outcome: when the other gave up (its limit, not ours), this
// call greets the bus again, as long as its own limit lasts. Each other
// greeting has a limit of its own, and a handful of them is the most a start
// makes, so the count only guards against a library that would fail at once.
std::expected<SecretService*, CredentialError> get_service(const CallLimit& limit) {
  for (int attempt = 1;; ++attempt) {
    ErrorGuard guard;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, limit.cancellable(), &guard.error);
    if (service != nullptr) return service;
    const bool given_up_elsewhere = g_error_matches(guard.error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !limit.passed();
    if (!given_up_elsewhere || attempt == 20) return std::unexpected(classify(guard.error, limit));
  }
}

std::expected<ItemList, CredentialError> find_items(const CredentialId& id, int flags, const CallLimit& limit) {
  auto got = get_service(limit);
  if (!got) return std::unexpected(got.error());
  SecretService* service = *got;
  ErrorGuard guard;
  GHashTable* attributes = secret_attributes_build(schema(), "service", id.service.c_str(), "username",
                                                   id.user.c_str(), nullptr);
  ItemList items;
  const auto search = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK);
  items.list =
      secret_service_search_sync(service, schema(), attributes, search, limit.cancellable(), &guard.error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (guard.error != nullptr) return std::unexpected(classify(guard.error, limit));
  if (items.list == nullptr) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  for (GList* at = items.list; at != nullptr; at = at->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) {
      return std::unexpected(CredentialError{CredentialErrorKind::NoStorageAccess, "the keyring is locked"});
    }
  }
  return items;
}

}  // namespace

std::expected<crypto::SecretBuffer, CredentialError> SecretServiceStore::get_secret(const CredentialId& id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  const CallLimit limit(answer_limit_);
  auto items = find_items(id, SECRET_SEARCH_LOAD_SECRETS, limit);
  if (!items) return std::unexpected(items.error());
  SecretItem* item = static_cast<SecretItem*>(items->list->data);
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) {
    return std::unexpected(CredentialError{CredentialErrorKind::BadDataFormat, "the item has no secret"});
  }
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
  const CallLimit limit(answer_limit_);
  // The service first, greeted as above; the store call below then finds it.
  auto service = get_service(limit);
  if (!service) {
    secret_value_unref(value);
    return std::unexpected(service.error());
  }
  g_object_unref(*service);
  ErrorGuard guard;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, limit.cancellable(), &guard.error, "service",
      id.service.c_str(), "username", id.user.c_str(), nullptr);
  secret_value_unref(value);
  if (guard.error != nullptr) return std::unexpected(classify(guard.error, limit));
  if (!stored) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the item was not stored"});
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::delete_credential(const CredentialId& id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  const CallLimit limit(answer_limit_);
  auto items = find_items(id, SECRET_SEARCH_ALL, limit);
  if (!items) return std::unexpected(items.error());
  for (GList* at = items->list; at != nullptr; at = at->next) {
    ErrorGuard guard;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(at->data), limit.cancellable(), &guard.error)) {
      if (guard.error != nullptr) return std::unexpected(classify(guard.error, limit));
      return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the item was not deleted"});
    }
  }
  return {};
}

}  // namespace platform::secrets

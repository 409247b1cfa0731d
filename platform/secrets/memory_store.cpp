/*
 * Keeps credentials in a map keyed by service and user, and lets a test choose how the store
 * misbehaves. Get, set and delete take the mutex, then ask take_fault whether to fail before they
 * look at the map, so an injected failure leaves the entries as they were. The switches for lost
 * writes and ignored deletes act after that and still report success. The test accessors go
 * straight to the map and are not counted as calls.
 */
#include "platform/secrets/memory_store.hpp"

#include "platform/crypto/secret.hpp"

namespace platform::secrets {

MemoryCredentialStore::~MemoryCredentialStore() {
  // A vector frees its memory without clearing it, so the bytes are overwritten first.
  for (auto& [key, bytes] : entries_) crypto::wipe(bytes.data(), bytes.size());
}

// The caller must already hold mutex_, which is not recursive. The call is counted even when it
// fails. A standing failure wins and leaves the queue untouched, so queued failures resume once it
// is cleared.
std::optional<CredentialError> MemoryCredentialStore::take_fault(Op op) {
  ++calls_[op];
  if (auto it = always_faults_.find(op); it != always_faults_.end()) return it->second;
  auto& queue = next_faults_[op];
  if (queue.empty()) return std::nullopt;
  CredentialError e = std::move(queue.front());
  queue.pop_front();
  return e;
}

std::expected<crypto::SecretBuffer, CredentialError> MemoryCredentialStore::get_secret(const CredentialId& id) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault(Op::Get)) return std::unexpected(std::move(*fault));
  const auto it = entries_.find({id.service, id.user});
  if (it == entries_.end()) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  return crypto::SecretBuffer(it->second);
}

std::expected<void, CredentialError> MemoryCredentialStore::set_secret(const CredentialId& id,
                                                                       std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault(Op::Set)) return std::unexpected(std::move(*fault));
  if (!drop_writes_) {
    auto& slot = entries_[{id.service, id.user}];
    // Wiped before assign, which may free the old buffer when growing or leave its tail when
    // shrinking: 3 bytes over 32 would leave 29 old ones behind. A new slot is empty, so nothing
    // is wiped.
    crypto::wipe(slot.data(), slot.size());
    slot.assign(secret.begin(), secret.end());
  }
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::delete_credential(const CredentialId& id) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault(Op::Delete)) return std::unexpected(std::move(*fault));
  const auto it = entries_.find({id.service, id.user});
  if (it == entries_.end()) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
  // Checked after the lookup, so a missing entry still gives NoEntry in this mode.
  if (!ignore_deletes_) {
    crypto::wipe(it->second.data(), it->second.size());
    entries_.erase(it);
  }
  return {};
}

void MemoryCredentialStore::fail_next(Op op, CredentialError error) {
  std::lock_guard lock(mutex_);
  next_faults_[op].push_back(std::move(error));
}

void MemoryCredentialStore::fail_always(Op op, std::optional<CredentialError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    always_faults_.insert_or_assign(op, std::move(*error));
  } else {
    always_faults_.erase(op);
  }
}

void MemoryCredentialStore::drop_writes(bool drop) {
  std::lock_guard lock(mutex_);
  drop_writes_ = drop;
}

void MemoryCredentialStore::ignore_deletes(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_deletes_ = ignore;
}

void MemoryCredentialStore::put(const CredentialId& id, std::span<const std::uint8_t> secret) {
  std::lock_guard lock(mutex_);
  entries_[{id.service, id.user}].assign(secret.begin(), secret.end());
}

std::optional<std::vector<std::uint8_t>> MemoryCredentialStore::peek(const CredentialId& id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({id.service, id.user});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  // A lookup instead of operator[], which would insert and so cannot be used in a const method.
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace platform::secrets

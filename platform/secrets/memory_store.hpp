// MemoryCredentialStore: credentials in a map, for tests, with fault
// injection: a failure can be queued for the next calls of one operation, and
// a stored value can be replaced behind the caller's back.
//
// Thread-safe: one mutex around the map and the queued failures.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/secrets/credential_store.hpp"

namespace platform::secrets {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Get, Set, Delete };

  explicit MemoryCredentialStore(Persistence persistence = Persistence::UntilDelete)
      : persistence_(persistence) {}
  ~MemoryCredentialStore() override;
  MemoryCredentialStore(const MemoryCredentialStore&) = delete;
  MemoryCredentialStore& operator=(const MemoryCredentialStore&) = delete;

  Persistence persistence() const override { return persistence_; }
  std::expected<crypto::SecretBuffer, CredentialError> get_secret(const CredentialId& id) override;
  std::expected<void, CredentialError> set_secret(const CredentialId& id,
                                                  std::span<const std::uint8_t> secret) override;
  std::expected<void, CredentialError> delete_credential(const CredentialId& id) override;

  // The next call of `op` fails with `error` (queued failures are used in order).
  void fail_next(Op op, CredentialError error);
  // Every call of `op` fails with `error` until cleared with nullopt.
  void fail_always(Op op, std::optional<CredentialError> error);
  // Writes of any value are accepted but not kept (a store that loses data).
  void drop_writes(bool drop);
  // Deletes are reported done but leave the entry (a store that cannot delete).
  void ignore_deletes(bool ignore);

  // Test access to the contents, bypassing injected faults.
  void put(const CredentialId& id, std::span<const std::uint8_t> secret);
  std::optional<std::vector<std::uint8_t>> peek(const CredentialId& id) const;
  std::size_t size() const;
  std::size_t calls(Op op) const;

 private:
  using Key = std::pair<std::string, std::string>;

  std::optional<CredentialError> take_fault(Op op);

  const Persistence persistence_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>> entries_;
  std::map<Op, std::deque<CredentialError>> next_faults_;
  std::map<Op, CredentialError> always_faults_;
  std::map<Op, std::size_t> calls_;
  bool drop_writes_ = false;
  bool ignore_deletes_ = false;
};

}  // namespace platform::secrets

// A KeyStore that passes every call to another one and fails the calls a
// test picks: the n-th `set` from now, or deletes of one name.
#pragma once

#include <map>
#include <mutex>

#include "lumbrel-core/keys/key_store.hpp"

namespace lumbrel_core::coffer_life::testing {

class ScriptedKeyStore final : public keys::KeyStore {
 public:
  explicit ScriptedKeyStore(const keys::KeyStore& inner) : inner_(inner) {}

  // The n-th call of `set` from now (1 for the next) fails.
  void fail_set_call(int n) {
    std::lock_guard lock(mutex_);
    set_countdown_ = n;
  }
  // The next `times` deletes of `name` fail.
  void fail_delete_of(const keys::SecretName& name, int times = 1) {
    std::lock_guard lock(mutex_);
    delete_faults_[name] = times;
  }

  std::string describe() const override { return inner_.describe(); }
  bool loses_secrets() const override { return inner_.loses_secrets(); }
  std::expected<void, errors::KeyStoreError> set(const keys::SecretName& name,
                                                 std::span<const std::uint8_t> secret) const override {
    {
      std::lock_guard lock(mutex_);
      if (set_countdown_ > 0 && --set_countdown_ == 0) return std::unexpected(refusal());
    }
    return inner_.set(name, secret);
  }
  std::expected<std::optional<keys::SecretBuffer>, errors::KeyStoreError> get(
      const keys::SecretName& name) const override {
    return inner_.get(name);
  }
  std::expected<void, errors::KeyStoreError> delete_(const keys::SecretName& name) const override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = delete_faults_.find(name); it != delete_faults_.end() && it->second > 0) {
        --it->second;
        return std::unexpected(refusal());
      }
    }
    return inner_.delete_(name);
  }

 private:
  errors::KeyStoreError refusal() const {
    return errors::KeyStoreError::Backend{inner_.describe(), "the store refused"};
  }

  const keys::KeyStore& inner_;
  mutable std::mutex mutex_;
  mutable int set_countdown_ = 0;
  mutable std::map<keys::SecretName, int> delete_faults_;
};

}  // namespace lumbrel_core::coffer_life::testing

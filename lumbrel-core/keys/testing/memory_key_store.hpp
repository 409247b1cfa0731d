// A KeyStore in memory for tests: the real CredentialKeyStore over the
// in-memory credential store, whose fault injection reaches every error path.
#pragma once

#include <memory>
#include <string>

#include "lumbrel-core/keys/credential_key_store.hpp"
#include "platform/secrets/memory_store.hpp"

namespace lumbrel_core::keys::testing {

inline constexpr std::string_view memory_store_description = "the test store";

struct MemoryKeyStore {
  std::shared_ptr<platform::secrets::MemoryCredentialStore> credentials;
  std::unique_ptr<CredentialKeyStore> store;

  explicit MemoryKeyStore(platform::secrets::Persistence persistence = platform::secrets::Persistence::UntilDelete)
      : credentials(std::make_shared<platform::secrets::MemoryCredentialStore>(persistence)),
        store(std::make_unique<CredentialKeyStore>(credentials, std::string(memory_store_description))) {}

  // The credential of `name`, for the fault-injection calls.
  static platform::secrets::CredentialId id(const SecretName& name) {
    return CredentialKeyStore::credential_entry(name);
  }
  // Puts raw bytes under `name`, bypassing faults.
  void put(const SecretName& name, std::span<const std::uint8_t> bytes) { credentials->put(id(name), bytes); }
  std::optional<std::vector<std::uint8_t>> peek(const SecretName& name) const { return credentials->peek(id(name)); }
};

}  // namespace lumbrel_core::keys::testing

// SecretBackend: where this device keeps its secrets, as recorded in the
// device row of the state database.
//
//   SecretService      'secret-service'      "the Secret Service"
//   Keychain           'keychain'            "the macOS keychain"
//   ProtectedKeychain  'protected-keychain'  "the macOS data protection keychain"
//   CredentialManager  'credential-manager'  "the Windows Credential Manager"
//   KeyFile (path)     'key-file'            "the key file {path}"
//
// This build opens only the Secret Service; the others are recognised,
// described in messages and refused (see open_key_store).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel_core::keys {

class SecretBackend {
 public:
  enum class Kind { SecretService, Keychain, ProtectedKeychain, CredentialManager, KeyFile };

  static SecretBackend secret_service() { return SecretBackend(Kind::SecretService, {}); }
  static SecretBackend keychain() { return SecretBackend(Kind::Keychain, {}); }
  static SecretBackend protected_keychain() { return SecretBackend(Kind::ProtectedKeychain, {}); }
  static SecretBackend credential_manager() { return SecretBackend(Kind::CredentialManager, {}); }
  static SecretBackend key_file(std::filesystem::path path) { return SecretBackend(Kind::KeyFile, std::move(path)); }

  // From the stored text (and the key file's path for 'key-file'); nullopt for
  // an unknown text or a 'key-file' without a path.
  static std::optional<SecretBackend> from_stored(std::string_view text,
                                                  const std::optional<std::filesystem::path>& key_file_path);

  Kind kind() const { return kind_; }
  // The key file's path; empty for the other kinds.
  const std::filesystem::path& key_file_path() const { return path_; }
  // The text stored in the device row.
  std::string_view stored_text() const;
  // Debug form: "SecretService", "KeyFile(\"/path\")".
  std::string debug() const;

  // The same backend: the same kind and, for key files, paths equal component
  // by component ('/' and '\' both separate; repeated or trailing separators
  // do not count).
  friend bool operator==(const SecretBackend& a, const SecretBackend& b);

 private:
  SecretBackend(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}

  Kind kind_;
  std::filesystem::path path_;
};

// The description for messages.
std::string describe_secret_backend(const SecretBackend& backend);

// The backend this build uses.
inline SecretBackend this_system_backend() { return SecretBackend::secret_service(); }

}  // namespace lumbrel_core::keys

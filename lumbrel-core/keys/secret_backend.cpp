#include "lumbrel-core/keys/secret_backend.hpp"

#include <vector>

#include "platform/error/error.hpp"

namespace lumbrel_core::keys {

namespace {

struct PathParts {
  bool rooted = false;
  std::vector<std::string> parts;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

PathParts split_path(const std::string& text) {
  PathParts out;
  out.rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::string cur;
  for (const char c : text) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.parts.push_back(std::move(cur));
  return out;
}

}  // namespace

std::optional<SecretBackend> SecretBackend::from_stored(std::string_view text,
                                                        const std::optional<std::filesystem::path>& key_file_path) {
  if (text == "secret-service") return secret_service();
  if (text == "keychain") return keychain();
  if (text == "protected-keychain") return protected_keychain();
  if (text == "credential-manager") return credential_manager();
  if (text == "key-file" && key_file_path) return key_file(*key_file_path);
  return std::nullopt;
}

std::string_view SecretBackend::stored_text() const {
  switch (kind_) {
    case Kind::SecretService: return "secret-service";
    case Kind::Keychain: return "keychain";
    case Kind::ProtectedKeychain: return "protected-keychain";
    case Kind::CredentialManager: return "credential-manager";
    case Kind::KeyFile: return "key-file";
  }
  return {};
}

std::string SecretBackend::debug() const {
  switch (kind_) {
    case Kind::SecretService: return "SecretService";
    case Kind::Keychain: return "Keychain";
    case Kind::ProtectedKeychain: return "ProtectedKeychain";
    case Kind::CredentialManager: return "CredentialManager";
    case Kind::KeyFile: return "KeyFile(" + platform::error::debug_path(path_) + ")";
  }
  return {};
}

bool operator==(const SecretBackend& a, const SecretBackend& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ != SecretBackend::Kind::KeyFile) return true;
  return split_path(a.path_.string()) == split_path(b.path_.string());
}

std::string describe_secret_backend(const SecretBackend& backend) {
  switch (backend.kind()) {
    case SecretBackend::Kind::SecretService: return "the Secret Service";
    case SecretBackend::Kind::Keychain: return "the macOS keychain";
    case SecretBackend::Kind::ProtectedKeychain: return "the macOS data protection keychain";
    case SecretBackend::Kind::CredentialManager: return "the Windows Credential Manager";
    case SecretBackend::Kind::KeyFile:
      return "the key file " + platform::error::display_path(backend.key_file_path());
  }
  return {};
}

}  // namespace lumbrel_core::keys

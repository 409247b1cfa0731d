/*
 * Compares and describes secret backends. Kinds are compared first; only key files go on to a
 * comparison of their paths, split into components in memory without touching the disk.
 */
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
  // Kept apart from the parts because splitting drops the leading separator: "/home//ann/" gives
  // rooted with {home, ann}, "home/ann" the same parts unrooted.
  out.rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::string cur;
  for (const char c : text) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.parts.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next component
      // is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.parts.push_back(std::move(cur));
  return out;
}

}  // namespace

bool same_secret_backend(const SecretBackend& a, const SecretBackend& b) {
  if (a.kind != b.kind) return false;
  // The path counts for key files alone; other kinds are equal whatever theirs holds.
  if (a.kind != SecretBackend::Kind::KeyFile) return true;
  return split_path(a.key_file_path.string()) == split_path(b.key_file_path.string());
}

std::string describe_secret_backend(const SecretBackend& backend) {
  switch (backend.kind) {
    case SecretBackend::Kind::SecretService: return "the Secret Service";
    case SecretBackend::Kind::Keychain: return "the macOS keychain";
    case SecretBackend::Kind::ProtectedKeychain: return "the macOS data protection keychain";
    case SecretBackend::Kind::CredentialManager: return "the Windows Credential Manager";
    case SecretBackend::Kind::KeyFile:
      return "the key file " + platform::error::display_path(backend.key_file_path);
  }
  return {};
}

}  // namespace lumbrel_core::keys

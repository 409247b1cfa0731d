/*
 * Tests the text forms and comparisons of secret names and secret backends. Entry names and tags
 * are checked against literal values rather than computed ones, so a change to either shows up
 * here. Key-file paths are only compared as text, so none of them has to exist.
 */
#include "lumbrel-core/keys/secret_name.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/keys/secret_backend.hpp"

namespace lumbrel_core::keys {
namespace {

// An id whose bytes count up from 0, so a swapped, dropped or repeated byte would show in its hex
// text.
CofferId counting_id() {
  CofferId::Bytes b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return CofferId(b);
}

TEST(SecretName, EntryNamesFollowTheTable) {
  const CofferId id = counting_id();
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    SecretName name;
    std::uint8_t tag;
    std::string entry;
  };
  // One case for each kind. The health-check bytes 0, 1, 2 must come out as "000102", which proves
  // that each byte keeps its leading zero.
  const Case cases[] = {
      {SecretName::node_key(), 0, "node-key"},
      {SecretName::coffer_node_key(id), 1, "coffer/" + hex + "/node-key"},
      {SecretName::signing_key(id), 2, "coffer/" + hex + "/signing-key"},
      {SecretName::coffer_key(id), 3, "coffer/" + hex + "/coffer-key"},
      {SecretName::ticket(id), 4, "coffer/" + hex + "/ticket"},
      {SecretName::reader_key(id), 5, "coffer/" + hex + "/reader-key"},
      {SecretName::health_check({0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 0xff}), 6, "health-check/deadbeef000102ff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_entry_name(c.name), c.entry);
    EXPECT_EQ(c.name.tag(), c.tag);
    EXPECT_EQ(c.entry.find('.'), std::string::npos);
  }
  EXPECT_EQ(SecretName::coffer_key(id).coffer(), id);
  EXPECT_FALSE(SecretName::node_key().coffer().has_value());
  // Both names carry the same payload, so only the kind tells them apart.
  EXPECT_NE(SecretName::coffer_key(id), SecretName::signing_key(id));
  EXPECT_EQ(SecretName::ticket(id).debug(), "Ticket(CofferId(" + hex + "))");
}

TEST(SecretBackend, Descriptions) {
  using K = SecretBackend::Kind;
  struct Case {
    SecretBackend backend;
    std::string description;
  };
  const Case cases[] = {
      {{K::SecretService, {}}, "the Secret Service"},
      {{K::Keychain, {}}, "the macOS keychain"},
      {{K::ProtectedKeychain, {}}, "the macOS data protection keychain"},
      {{K::CredentialManager, {}}, "the Windows Credential Manager"},
      {SecretBackend::key_file("/home/ann/keys.lumbrel"), "the key file /home/ann/keys.lumbrel"},
  };
  // Each case covers one kind; only the key file adds its path to the text.
  for (const Case& c : cases) EXPECT_EQ(describe_secret_backend(c.backend), c.description);
  EXPECT_EQ(this_system_backend().kind, K::SecretService);
}

TEST(SecretBackend, KeyFilesAreTheSameWhenTheirComponentsAre) {
  const auto kf = [](const char* p) { return SecretBackend::key_file(p); };
  EXPECT_TRUE(same_secret_backend(kf("C:/Users/ann/keys"), kf("C:\\Users\\ann\\keys")));
  EXPECT_TRUE(same_secret_backend(kf("/home/ann/keys"), kf("/home/ann/keys/")));
  EXPECT_TRUE(same_secret_backend(kf("/home//ann/keys"), kf("/home/ann/keys")));
  // The components are the same here, but only the first path starts at the root.
  EXPECT_FALSE(same_secret_backend(kf("/home/ann/keys"), kf("home/ann/keys")));
  // Components are compared byte by byte, so a difference in case makes another path.
  EXPECT_FALSE(same_secret_backend(kf("/home/ann/keys"), kf("/home/ann/Keys")));
  // Different kinds are never the same backend, whatever the path.
  EXPECT_FALSE(same_secret_backend(kf("/home/ann/keys"), this_system_backend()));
  EXPECT_TRUE(same_secret_backend(this_system_backend(), this_system_backend()));
}

}  // namespace
}  // namespace lumbrel_core::keys

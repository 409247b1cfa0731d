#include "lumbrel-core/keys/secret_name.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/keys/secret_backend.hpp"

namespace lumbrel_core::keys {
namespace {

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
  EXPECT_NE(SecretName::coffer_key(id), SecretName::signing_key(id));
  EXPECT_EQ(SecretName::ticket(id).debug(), "Ticket(CofferId(" + hex + "))");
}

TEST(SecretBackend, StoredTextsAndDescriptions) {
  struct Case {
    SecretBackend backend;
    std::string stored;
    std::string description;
  };
  const Case cases[] = {
      {SecretBackend::secret_service(), "secret-service", "the Secret Service"},
      {SecretBackend::keychain(), "keychain", "the macOS keychain"},
      {SecretBackend::protected_keychain(), "protected-keychain", "the macOS data protection keychain"},
      {SecretBackend::credential_manager(), "credential-manager", "the Windows Credential Manager"},
      {SecretBackend::key_file("/home/ann/keys.lumbrel"), "key-file", "the key file /home/ann/keys.lumbrel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.backend.stored_text(), c.stored);
    EXPECT_EQ(describe_secret_backend(c.backend), c.description);
    EXPECT_EQ(SecretBackend::from_stored(c.stored, c.backend.key_file_path()), c.backend);
  }
  EXPECT_FALSE(SecretBackend::from_stored("key-file", std::nullopt).has_value());
  EXPECT_FALSE(SecretBackend::from_stored("vault", std::nullopt).has_value());
}

TEST(SecretBackend, KeyFilesAreTheSameWhenTheirComponentsAre) {
  const auto kf = [](const char* p) { return SecretBackend::key_file(p); };
  EXPECT_EQ(kf("C:/Users/ann/keys"), kf("C:\\Users\\ann\\keys"));
  EXPECT_EQ(kf("/home/ann/keys"), kf("/home/ann/keys/"));
  EXPECT_EQ(kf("/home//ann/keys"), kf("/home/ann/keys"));
  EXPECT_NE(kf("/home/ann/keys"), kf("home/ann/keys"));
  EXPECT_NE(kf("/home/ann/keys"), kf("/home/ann/Keys"));
  EXPECT_NE(kf("/home/ann/keys"), SecretBackend::secret_service());
  EXPECT_EQ(SecretBackend::keychain(), SecretBackend::keychain());
}

}  // namespace
}  // namespace lumbrel_core::keys

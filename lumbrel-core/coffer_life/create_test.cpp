/*
 * Checks that creation either yields a row, a folder and three secrets that agree with each other,
 * or takes back what it had made. Each test sets up a LifeFixture, plants a fault in the key
 * store, the state store or the file system where it needs one, and calls create_owned_coffer. It
 * then looks at the result as well as at what is left in the credentials, the folder and the
 * database.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/coffer_life/testing/life_fixture.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::coffer_life {
namespace {

using testing::LifeFixture;
using testing::SecretName;

TEST(CreateOwnedCoffer, MakesKeysFolderAndRow) {
  LifeFixture f;
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const OwnedCoffer& row = made->coffer;
  // Both ids are worked out again from the returned private keys, so a mix-up of signing key and
  // node key fails here.
  EXPECT_EQ(row.coffer_id, CofferId(platform::crypto::ed25519_public_key(made->signing_key)));
  EXPECT_EQ(row.node_id, platform::crypto::ed25519_public_key(made->node_key));
  EXPECT_EQ(row.root_path, locks::sent_folder_path(f.data, row.coffer_id));
  EXPECT_TRUE(std::filesystem::is_directory(row.root_path));
  EXPECT_EQ(row.name, "Holiday");
  EXPECT_EQ(row.cipher, 1);
  EXPECT_EQ(row.created_at_ms, 1'700'000'000'123u);
  EXPECT_EQ(row.kind, store::CofferKind::App);
  EXPECT_TRUE(row.sharing_wanted);
  EXPECT_FALSE(row.has_own_folder);
  EXPECT_EQ(row.last_signed_seq, 0u);
  EXPECT_FALSE(row.latest_record.has_value());
  EXPECT_FALSE(row.drive_letter.has_value());
  // Guards against one drawn value serving as two keys.
  EXPECT_NE(made->coffer_key, made->node_key);

  EXPECT_EQ(f.store->get_owned_coffer(row.coffer_id).value(), row);
  const auto stored = [&](const SecretName& n) { return *f.memory.peek(n); };
  const auto bytes = [](const platform::crypto::SecretKey32& k) {
    return std::vector<std::uint8_t>(k.bytes().begin(), k.bytes().end());
  };
  // Reads each secret by its own name; a coffer key stored under the node key's name would pass a
  // mere count of three.
  EXPECT_EQ(stored(SecretName::signing_key(row.coffer_id)), bytes(made->signing_key));
  EXPECT_EQ(stored(SecretName::coffer_key(row.coffer_id)), bytes(made->coffer_key));
  EXPECT_EQ(stored(SecretName::coffer_node_key(row.coffer_id)), bytes(made->node_key));
}

// A creation that fails takes back what it made, so nothing is orphaned.
TEST(CreateOwnedCoffer, AFailureLeavesNoSecretsFolderOrRow) {
  // The three set calls are the signing, coffer and node key in that order, so the rounds leave
  // zero, one and two secrets to take back.
  for (int failing_set : {1, 2, 3}) {
    LifeFixture f;
    f.keys.fail_set_call(failing_set);
    auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().is<errors::SetupError::Secret>()) << made.error().debug();
    EXPECT_EQ(f.memory.credentials->size(), 0u) << failing_set;
    // The "sent" folder itself stays, as create_directories made it on the way; only the coffer's
    // folder inside it goes.
    EXPECT_TRUE(std::filesystem::is_empty(f.data / "sent")) << failing_set;
  }

  LifeFixture f;
  // The insert is the last step, so the folder and all three secrets exist when it fails and the
  // undo has the most to do.
  f.store->fail("insert_owned_coffer", testing::FaultyStateStore::busy());
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "database error: database is locked");
  EXPECT_EQ(f.memory.credentials->size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(f.data / "sent"));
  EXPECT_TRUE(f.store->list_owned_coffers()->empty());
}

// A plain file named "sent" makes create_directories fail, because no folder can be made below a
// file.
TEST(CreateOwnedCoffer, AFolderThatCannotBeMadeStopsBeforeAnySecret) {
  LifeFixture f;
  { std::ofstream(f.data / "sent") << "a file where the folder goes"; }
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_FALSE(made.has_value());
  const auto* io = made.error().get_if<errors::SetupError::Io>();
  ASSERT_NE(io, nullptr);
  // Only the parent is compared: the last part of the path comes from the randomly drawn id, which
  // the test cannot know.
  EXPECT_EQ(io->path.parent_path(), f.data / "sent");
  EXPECT_EQ(f.memory.credentials->size(), 0u);
}

TEST(CreateOwnedCoffer, TakingBackGoesOnPastAFailedDelete) {
  LifeFixture f;
  platform::log::testing::CaptureLog log("warn");
  f.store->fail("insert_owned_coffer", testing::FaultyStateStore::busy());
  // Which id will be drawn is not known beforehand: fail the first delete of any signing key by
  // failing the store's delete once, through the credentials layer.
  f.memory.credentials->fail_next(platform::secrets::MemoryCredentialStore::Op::Delete,
                                  {platform::secrets::CredentialErrorKind::PlatformFailure, "busy"});
  auto made = create_owned_coffer(*f.store, f.keys, f.data, "Holiday", f.clock);
  ASSERT_FALSE(made.has_value());
  // Three secrets were stored, the first delete fails and the other two go through: 3 - 2 = 1.
  EXPECT_EQ(f.memory.credentials->size(), 1u);  // only the signing key stays behind
  EXPECT_EQ(log.count("the keys of a coffer that could not be made could not be deleted"), 1u);
}

}  // namespace
}  // namespace lumbrel_core::coffer_life

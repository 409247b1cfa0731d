/*
 * Runs the readers against a real temporary folder and a real database, wrapped in a store that
 * can be told to fail a named call. Fixture builds both and add inserts coffers; the tests that
 * inject a store fault do so last, after their normal answers are checked. The walk of
 * folder_tree_size is replaced by lambdas, as that function takes the walk as a parameter. The
 * last test covers ShareOrIoError, which holds either a ShareError or an I/O error with its path.
 */
#include "lumbrel-core/readers/readers.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/readers/share_or_io_error.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::readers {
namespace {

namespace fs = std::filesystem;
using errors::StoreError;
using platform::error::IoError;
using FaultyStateStore = testing::store_faults::FaultyStateStore;

// A new key pair each time gives an id that matches no stored coffer, which the NotOwned case
// relies on.
CofferId fresh_id() { return CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()); }

// Members are built in this order, each from the one before, and destroyed in reverse, so the
// fixture lets go of the store before the folder.
struct Fixture {
  platform::fs::testing::TempDir dir;
  // protected_places answers with canonical paths, so the root is made canonical too; a temporary
  // folder reached through a symlink would otherwise fail the comparisons.
  fs::path root = fs::canonical(dir.path());
  fs::path data = root / "data";
  std::shared_ptr<FaultyStateStore> store;

  Fixture() {
    auto opened = store::sqlite::open_state_database(data);
    if (!opened) ADD_FAILURE() << opened.error().message();
    store = std::make_shared<FaultyStateStore>(*opened);
  }

  // The root folder is recorded but not created on disk; protected_places keeps a missing tail, so
  // its paths still compare equal.
  store::OwnedCoffer add(const std::string& name, store::CofferKind kind,
                         std::optional<fs::path> image = std::nullopt) {
    store::OwnedCoffer c;
    c.coffer_id = fresh_id();
    c.name = name;
    c.root_path = root / name;
    c.cipher = 1;
    c.kind = kind;
    c.image_path = std::move(image);
    EXPECT_TRUE(store->insert_owned_coffer(c).has_value());
    return c;
  }
};

// A walk that yields what it is given, or fails as the catalogue would.
struct FakeWalkError final : platform::error::Error {
  std::string message() const override { return "coffer root is not a directory: /x"; }
  std::string debug() const override { return "NotADirectory"; }
};

TEST(FolderTreeSize, SumsWhatTheWalkYields) {
  Fixture f;
  fs::create_directories(f.root / "t" / "sub");
  { std::ofstream(f.root / "t" / "a") << "12345"; }
  { std::ofstream(f.root / "t" / "sub" / "b") << "123"; }
  fs::create_symlink(f.root / "t" / "a", f.root / "t" / "link");
  std::vector<fs::path> files;
  // files is captured by reference, so each later assignment changes what the same walk yields.
  auto walk = [&](const fs::path&) -> std::expected<std::vector<fs::path>, FakeWalkError> { return files; };

  EXPECT_EQ(folder_tree_size(f.root / "t", walk), 0u);  // an empty folder
  files = {f.root / "t" / "a", f.root / "t" / "sub" / "b", f.root / "t" / "link"};
  EXPECT_EQ(folder_tree_size(f.root / "t", walk), 13u);  // links are followed

  // One unreadable file fails the whole sum rather than being skipped, and the error names it.
  files.push_back(f.root / "t" / "gone");
  auto gone = folder_tree_size(f.root / "t", walk);
  ASSERT_FALSE(gone.has_value());
  ASSERT_TRUE(gone.error().is<ShareError::Io>());
  EXPECT_EQ(gone.error().get_if<ShareError::Io>()->path, f.root / "t" / "gone");

  auto failing = [](const fs::path&) -> std::expected<std::vector<fs::path>, FakeWalkError> {
    return std::unexpected(FakeWalkError{});
  };
  auto walked = folder_tree_size(f.root, failing);
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().is<ShareError::Manifest>());
  EXPECT_EQ(walked.error().message(), "coffer root is not a directory: /x");
}

TEST(LatestSignedVersion, NoneUntilSignedAndNotOwnedForOthers) {
  Fixture f;
  const auto c = f.add("Photos", store::CofferKind::App);
  // Owned but unsigned is a success holding nothing, not an error.
  EXPECT_EQ(latest_signed_version(*f.store, c.coffer_id).value(), std::nullopt);
  store::SignedManifestRecord rec;
  rec.record.coffer_id = c.coffer_id;
  rec.record.seq = 4;
  rec.record.manifest_hash.fill(0x44);
  ASSERT_TRUE(f.store->save_signed_record(rec, false).has_value());
  auto latest = latest_signed_version(*f.store, c.coffer_id);
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->first, rec.record.manifest_hash);
  EXPECT_EQ((*latest)->second, 4u);

  auto other = latest_signed_version(*f.store, fresh_id());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "this device does not own that coffer");
  f.store->fail("get_owned_coffer", FaultyStateStore::busy());
  EXPECT_TRUE(latest_signed_version(*f.store, c.coffer_id).error().is<ShareError::Store>());
}

TEST(ListFolderNames, NamesWithoutDotsAndNothingForAMissingFolder) {
  Fixture f;
  fs::create_directories(f.root / "l" / "inner");
  { std::ofstream(f.root / "l" / "file.txt") << "x"; }
  { std::ofstream(f.root / "l" / "bad\xff") << "x"; }
  auto names = list_folder_names(f.root / "l");
  ASSERT_TRUE(names.has_value());
  // readdir promises no order, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"bad\uFFFD", "file.txt", "inner"}));
  EXPECT_EQ(list_folder_names(f.root / "missing").value(), std::vector<std::string>{});
  auto file = list_folder_names(f.root / "l" / "file.txt");
  ASSERT_FALSE(file.has_value());
  // Only ENOENT counts as an empty folder; a path to a plain file exists and gives ENOTDIR.
  EXPECT_EQ(file.error().raw_os_error(), ENOTDIR);
}

TEST(ProtectedPlaces, TheDataFolderAndEveryAppCofferButTheOneExcepted) {
  Fixture f;
  // The extra "." and the trailing slash must vanish in the canonical path.
  auto only = protected_places(*f.store, f.data / "." / "", std::nullopt);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(*only, (std::vector<ProtectedPlace>{{f.data, "Lumbrel's data folder"}}));

  const auto photos = f.add("Photos", store::CofferKind::App, f.root / "cover" / "img.png");
  f.add("Terminal", store::CofferKind::Cli);
  const auto leaving = f.add("Leaving", store::CofferKind::App);
  const auto examined = f.add("Examined", store::CofferKind::App);
  ASSERT_TRUE(f.store->set_removing(leaving.coffer_id).has_value());

  auto places = protected_places(*f.store, f.data, examined.coffer_id);
  ASSERT_TRUE(places.has_value());
  // Terminal is missing as a Cli coffer and Examined as the exception; Leaving is still protected
  // while it is being removed. The image path follows its coffer's root under the same label.
  EXPECT_EQ(*places, (std::vector<ProtectedPlace>{
                         {f.data, "Lumbrel's data folder"},
                         {f.root / "Photos", "the coffer \u201cPhotos\u201d"},
                         {f.root / "cover" / "img.png", "the coffer \u201cPhotos\u201d"},
                         {f.root / "Leaving", "the coffer \u201cLeaving\u201d"},
                     }));

  // The list of live coffers still succeeds, so this reaches the second early return.
  f.store->fail("list_removing_owned_coffers", FaultyStateStore::busy());
  EXPECT_FALSE(protected_places(*f.store, f.data, std::nullopt).has_value());
}

TEST(ShareOrIoError, MessagesAndSources) {
  const IoError eio = IoError::from_errno(EIO);
  const ShareOrIoError io{ShareOrIoError::Io{"/c/x", eio}};
  const ShareOrIoError share{ShareError(ShareError::Io{"/c/x", eio})};
  EXPECT_EQ(io.message(), "I/O error on /c/x: Input/output error (os error 5)");
  // Both wrappings of the same I/O failure must read alike.
  EXPECT_EQ(share.message(), io.message());
  EXPECT_EQ(io.source()->message(), eio.message());
  EXPECT_EQ(share.source()->message(), eio.message());
  const ShareOrIoError not_found{ShareError(StoreError(StoreError::CofferNotFound{}))};
  EXPECT_EQ(not_found.message(), "this coffer is not in the database");
  // With no cause below CofferNotFound, the wrapper must report none either.
  EXPECT_EQ(not_found.source(), nullptr);
  EXPECT_EQ(ShareOrIoError(ShareError(ShareError::NotOwned{})).debug(), "Share(NotOwned)");
}

}  // namespace
}  // namespace lumbrel_core::readers

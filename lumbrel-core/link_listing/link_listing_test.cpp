/*
 * Tests two steps that come before a download: picking a free folder name under a parent, and
 * comparing a manifest with what a folder already holds to learn what is left to write. The
 * fixture hashes three small files into a manifest and opens a state store in a directory of its
 * own. Tests hand list() a parent, an optional given folder and a choose_new flag, then check the
 * folder, the byte counts, the plan and the rows. Records put into the store before list() is
 * called change its answer, so their order matters.
 */
#include "lumbrel-core/link_listing/link_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::link_listing {
namespace {

namespace fs = std::filesystem;

TEST(ChooseReceivingFolder, NamesUnderTheParent) {
  platform::fs::testing::TempDir dir;
  const fs::path parent = dir.path();
  // "Photos" and "Photos (2)" are both taken, so the search has to go on to "Photos (3)". The
  // dotted names show where the number goes: before the extension in "report (2).final", but after
  // the whole of ".hidden", whose leading dot starts no extension.
  for (const char* taken : {"Photos", "Photos (2)", "report.final", ".hidden"}) fs::create_directory(parent / taken);
  // The link's target does not exist, so a check that followed links would take this name for
  // free.
  fs::create_symlink(parent / "nowhere", parent / "Dangling");
  const struct {
    std::string name;
    std::string folder;
  } cases[] = {
      {"Album", "Album"},
      {"Photos", "Photos (3)"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"...", "Coffer"},
      {"  ", "Coffer"},
      {"", "Coffer"},
      {"report.final", "report (2).final"},
      {".hidden", ".hidden (2)"},
      {"  Trip: day 1 ", "Trip_ day 1"},
      {"CON", "CON_"},
      {"Dangling", "Dangling (2)"},  // anything at the name takes it
  };
  for (const auto& c : cases) EXPECT_EQ(choose_receiving_folder(parent, c.name), parent / c.folder) << c.name;
}

class LinkListingStep : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::sqlite::open_state_database(data_.path()).value();
    id_ = CofferId(platform::crypto::ed25519_public_key(platform::crypto::random_secret<32>()));
    manifest_.name = "Holiday";
    // The contents are 5, 6 and 13 bytes long; the sizes and totals expected by the tests come
    // from these.
    manifest_.entries = {entry("a.txt", "alpha"), entry("b/c.txt", "gamma!"), entry("d.txt", "delta, longer")};
  }
  manifest::ManifestEntry entry(const std::string& path, const std::string& content) {
    // Numbered sources keep the files apart, and a manifest path such as "b/c.txt" needs no
    // subfolder here.
    const fs::path source = sender_.path() / std::to_string(made_++);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is hashed.
    std::ofstream(source, std::ios::binary) << content;
    return manifest::hash_shared_file(path, source, cipher_, nullptr, std::nullopt).value().entry;
  }
  std::expected<LinkListing, DownloadError> list(const ListingFolder& where) {
    return list_link_for_folder(*store_, id_, where, manifest_, cipher_);
  }

  platform::fs::testing::TempDir data_;
  platform::fs::testing::TempDir sender_;
  platform::fs::testing::TempDir parent_;
  std::shared_ptr<store::StateStore> store_;
  CofferId id_;
  manifest::Manifest manifest_;
  // Members are initialised before SetUp runs, so entry() can already hash with this cipher, the
  // same one list() passes on.
  std::shared_ptr<const blob::BlobCipher> cipher_ =
      blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, platform::crypto::random_secret<32>());
  std::size_t made_ = 0;
};

TEST_F(LinkListingStep, ANewFolderWritesEverything) {
  const auto listing = list({parent_.path(), std::nullopt, false});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folder, parent_.path() / "Holiday");
  EXPECT_FALSE(listing->folder_exists);
  EXPECT_EQ(listing->bytes_to_write, 5u + 6u + 13u);
  EXPECT_EQ(listing->plan.entries.size(), 3u);
  // The totals have a key for each file and one for the folder "b", which sums what lies below it:
  // only b/c.txt, hence 6.
  EXPECT_EQ(listing->folder_totals, (std::map<std::string, std::uint64_t>{{"a.txt", 5}, {"b", 6}, {"b/c.txt", 6}, {"d.txt", 13}}));
  // Listing only plans: the folder it chose has not been created.
  EXPECT_FALSE(fs::exists(parent_.path() / "Holiday"));
}

TEST_F(LinkListingStep, AnEarlierReceiveCountsOnlyWhatIsLeft) {
  const fs::path folder = parent_.path() / "Here";
  fs::create_directories(folder / "b");
  std::ofstream(folder / "a.txt", std::ios::binary) << "alpha";
  std::ofstream(folder / "b" / "c.txt", std::ios::binary) << "gamma!";
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
  store::JoinedCoffer joined;
  joined.coffer_id = id_;
  joined.output_dir = folder;
  ASSERT_TRUE(store_->insert_joined_coffer(joined));
  // The row repeats the size, modification time and hash of the a.txt on disk. b/c.txt gets no
  // row, so only its content can show that it is complete.
  const std::vector<store::DownloadedFile> rows{
      {"a.txt", "a.txt", 5, download::files::file_stamp_of(st).mtime_ns, 0, manifest_.entries[0].hash}};
  ASSERT_TRUE(store_->record_downloaded_file(id_, rows));

  // A folder given earlier is used as it is, in whatever form it was given.
  const auto listing = list({parent_.path(), folder / ".", false});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_TRUE(listing->folder_exists);
  // a.txt through its record, b/c.txt by its content; only d.txt is left to write.
  EXPECT_EQ(listing->bytes_to_write, 13u);
  // Only b/c.txt counts as found in place; a.txt was settled by its record.
  EXPECT_EQ(listing->plan.found_in_place.size(), 1u);
  using Kind = download::folder::EntryPlan::Kind;
  ASSERT_EQ(listing->rows.size(), 3u);
  EXPECT_EQ(listing->rows[1].parts, (std::vector<std::string>{"b", "c.txt"}));
  EXPECT_EQ(listing->rows[1].size, 6u);
  EXPECT_EQ(listing->rows[1].kind, Kind::AlreadyThere);
  EXPECT_EQ(listing->rows[2].parts, (std::vector<std::string>{"d.txt"}));
  EXPECT_EQ(listing->rows[2].kind, Kind::Fetch);

  // Another coffer's view of the same folder starts from nothing: both files are found by content.
  const auto other = list_link_for_folder(*store_, CofferId(platform::crypto::ed25519_public_key(
                                                             platform::crypto::random_secret<32>())),
                                          {parent_.path(), folder, false}, manifest_, cipher_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->bytes_to_write, 13u);
  EXPECT_EQ(other->plan.found_in_place.size(), 2u);

  // choose_new ignores the given folder.
  const auto fresh = list({parent_.path(), folder, true});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->folder, parent_.path() / "Holiday");
}

TEST_F(LinkListingStep, AFolderThatIsNotOneFails) {
  std::ofstream(parent_.path() / "file") << "x";
  fs::create_directory(parent_.path() / "real");
  // The link leads to a real directory and is still refused, with the same error as a plain file.
  fs::create_directory_symlink(parent_.path() / "real", parent_.path() / "link");
  for (const char* name : {"file", "link"}) {
    const auto listing = list({parent_.path(), parent_.path() / name, false});
    ASSERT_FALSE(listing) << name;
    EXPECT_EQ(listing.error().message(),
              "I/O error on " + (parent_.path() / name).string() + ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace lumbrel_core::link_listing

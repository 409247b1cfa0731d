/*
 * Checks the size arithmetic, the path joining and how the slot answers before, during and after a
 * version is served. The first two tests are tables of cases and need no slot. The fixture tests
 * start from a slot with no version, install one through `serve`, and write files into a temporary
 * folder for the readiness probe to measure. A recording callback collects every noted change in
 * `changes`, so a test can tell a hash that was dropped with notice from one that was left alone.
 */
#include "lumbrel-core/transport/served_version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::transport {
namespace {

using blob::CipherId;
using manifest::CatalogueRoot;
using manifest::CofferLayout;
using platform::crypto::SecretKey32;

// The tests here look only at lengths, never at encrypted bytes, so the key just has to be some
// fixed value.
std::shared_ptr<const blob::BlobCipher> cipher_of(CipherId id) {
  SecretKey32 key;
  key.mutable_bytes()[0] = 7;
  return blob::make_blob_cipher(id, key);
}

// Repeats one byte through the whole hash: different arguments give different hashes, and none is
// computed from a file's content.
Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}

TEST(ServedVersion, MadeSizesAndOutboardLengths) {
  // These locals own the ciphers; the table below keeps raw pointers to them.
  const auto x = cipher_of(CipherId::XChaCha20Poly1305);
  const auto none = cipher_of(CipherId::None);
  struct Case {
    const blob::BlobCipher* cipher;
    std::uint64_t plain;
    std::uint64_t made;
  };
  // Nonce prefix 19 and tag 16 per 64 KiB chunk, plus the 2 header bytes.
  const std::vector<Case> cases = {
      {x.get(), 0, 2 + 19 + 16},
      {x.get(), 65'536, 65'536 + 2 + 19 + 16},
      {x.get(), 65'537, 65'537 + 2 + 19 + 32},
      {none.get(), 0, 2},
      {none.get(), 100, 102},
  };
  // 65,537 bytes need a second chunk and so a second 16-byte tag, while the nonce prefix is
  // counted once. An empty plaintext still has one tag. With no cipher only the 2 header bytes are
  // added.
  for (const auto& c : cases) EXPECT_EQ(made_blob_size(*c.cipher, c.plain), c.made) << c.plain;

  // The last case is the made size of a 65,536-byte plaintext: 65,573 bytes fill four 16 KiB
  // groups and begin a fifth, so the length is (5 - 1) x 64 = 256.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> outboards = {
      {0, 0}, {16'384, 0}, {16'385, 64}, {32'768, 64}, {32'769, 128}, {65'573, 256}};
  for (auto [size, len] : outboards) EXPECT_EQ(made_outboard_length(size), len) << size;
}

TEST(ServedVersion, JoinsCofferPaths) {
  CofferLayout layout;
  layout.root.path = "/srv/coffer";
  layout.entries = {
      CatalogueRoot{std::nullopt, "/home/a/Pictures/Holiday", std::string("Photos"), true, false},
      CatalogueRoot{std::nullopt, "/home/a/notes.txt", std::string("notes.txt"), false, false},
  };
  // Same links plus an unnamed at-top entry, so that one kind of unmatched path can be tried with
  // and without it.
  CofferLayout with_top = layout;
  with_top.entries.push_back(CatalogueRoot{std::nullopt, "/data/top", std::nullopt, true, true});

  struct Case {
    const CofferLayout* layout;
    std::string coffer_path;
    std::filesystem::path expected;
  };
  // A matching link's name is replaced by its target, so "Photos" disappears from the result,
  // whereas an unmatched first component is kept below the root or the at-top folder. Matching is
  // case-sensitive: "photos" falls through to the root. A named link still wins when an at-top
  // entry exists.
  const std::vector<Case> cases = {
      {&layout, "Photos/2024/a.jpg", "/home/a/Pictures/Holiday/2024/a.jpg"},
      {&layout, "notes.txt", "/home/a/notes.txt"},
      {&layout, "Other/2024/a.jpg", "/srv/coffer/Other/2024/a.jpg"},
      {&layout, "photos/a.jpg", "/srv/coffer/photos/a.jpg"},
      {&with_top, "Other/b", "/data/top/Other/b"},
      {&with_top, "Photos/b", "/home/a/Pictures/Holiday/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_coffer_path(*c.layout, c.coffer_path), c.expected) << c.coffer_path;
}

// Gives each test its own folder and slot. No version is installed until the test calls `serve`,
// which writes no files; a test that wants a ready blob must write them itself.
class ServedSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "files");
    std::filesystem::create_directories(dir / "outboards");
    slot = new_served_version_slot(dir / "outboards", cipher_of(CipherId::XChaCha20Poly1305));
    // Runs with `files_mutex` held, so it only appends; a lookup from here would try to take the
    // same lock again.
    slot->on_changed = [this](const Hash& h, bool size_changed) { changes.emplace_back(h, size_changed); };
  }

  // The stream is a temporary, closed at the end of the statement, so the full size is on disk
  // before a probe runs. Opening truncates, which lets a second call shrink a file.
  void write(const std::string& name, std::size_t size) {
    std::ofstream(dir / "files" / name, std::ios::binary) << std::string(size, 'x');
  }
  // Zero bytes are enough because the probe compares the outboard's length.
  void write_outboard(const Hash& h, std::size_t len) {
    std::ofstream(manifest::outboard_file_path(dir / "outboards", h.as_bytes()), std::ios::binary)
        << std::string(len, '\0');
  }

  // Entries a (small), b (200,000 bytes: outboard wanted) and c, which shares a's blob.
  void serve() {
    auto m = std::make_shared<manifest::Manifest>();
    m->entries = {{"a", 10, 0, small.as_bytes()}, {"b", 200'000, 0, large.as_bytes()}, {"c", 10, 0, small.as_bytes()}};
    ServedVersion v;
    v.layout.root.path = dir / "files";
    v.manifest = m;
    // The shared blob points at entry 0, so a lookup of `small` answers with a and not with c,
    // although both entries carry that hash.
    v.blobs[small] = ServedBlob{{1}, 0};
    v.blobs[large] = ServedBlob{{2}, 1};
    // The version is built first and the lock is held only while it is moved in.
    std::lock_guard lock(slot->files_mutex);
    slot->files = std::move(v);
  }

  platform::fs::testing::TempDir dir;
  SharedServedVersionSlot slot;
  std::vector<std::pair<Hash, bool>> changes;
  Hash small = hash_of(1), large = hash_of(2);
};

TEST_F(ServedSlotTest, LooksUpOnlyServedBlobs) {
  auto none = served_blob_lookup(*slot, small);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no version is served yet");
  EXPECT_EQ(none.error().kind(), platform::error::IoErrorKind::NotFound);
  EXPECT_FALSE(served_blob_size(*slot, small));
  EXPECT_FALSE(served_blob_is_ready(*slot, small));

  serve();
  auto found = served_blob_lookup(*slot, large);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ServedFileEntry{dir / "files" / "b", "b", {2}, 200'000}));
  // 200,000 bytes span four 64 KiB chunks, hence four tags and 200,085 bytes in all.
  EXPECT_EQ(served_blob_size(*slot, large), 200'000u + 2 + 19 + 16 * 4);
  auto missing = served_blob_lookup(*slot, hash_of(9));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this blob is not in the version served");
  EXPECT_FALSE(served_blob_size(*slot, hash_of(9)));
  EXPECT_TRUE(changes.empty());
}

TEST_F(ServedSlotTest, ReadinessNotesEachChangeOnce) {
  serve();
  write("a", 10);
  write("b", 200'000);
  const std::uint64_t made_b = 200'000 + 2 + 19 + 16 * 4;
  // 200,085 bytes make 13 groups, so the outboard is 12 x 64 = 768 bytes. The blob of a is only 47
  // bytes and fits in one group, so it is ready without an outboard file.
  write_outboard(large, made_outboard_length(made_b));
  EXPECT_TRUE(served_blob_is_ready(*slot, small));
  EXPECT_TRUE(served_blob_is_ready(*slot, large));

  // A wrong outboard length: changed, but not its size.
  write_outboard(large, 64);
  EXPECT_FALSE(served_blob_is_ready(*slot, large));
  // A truncated file: its size changed.
  write("a", 9);
  EXPECT_FALSE(served_blob_is_ready(*slot, small));
  // The hash has already left the map, so this probe fails at the lookup and adds no third change.
  EXPECT_FALSE(served_blob_is_ready(*slot, small));
  EXPECT_EQ(changes, (std::vector<std::pair<Hash, bool>>{{large, false}, {small, true}}));
  EXPECT_FALSE(served_blob_lookup(*slot, small));
}

TEST_F(ServedSlotTest, MissingFileIsNotedWithoutSizeChange) {
  serve();
  // No file was written, so there is no size to compare and the change is noted with the flag
  // false.
  EXPECT_FALSE(served_blob_is_ready(*slot, small));
  EXPECT_EQ(changes, (std::vector<std::pair<Hash, bool>>{{small, false}}));
}

TEST_F(ServedSlotTest, ChangeOfAnotherFileWithTheSameBlobKeepsIt) {
  serve();
  // Has the same blob and plaintext hash as a but another path, so it does not equal the entry the
  // hash stands for and the note is ignored.
  ServedFileEntry other{dir / "files" / "c", "c", {1}, 10};
  note_served_file_changed(*slot, small, other, true);
  EXPECT_TRUE(served_blob_lookup(*slot, small));
  EXPECT_TRUE(changes.empty());
  note_served_file_changed(*slot, small, *served_blob_lookup(*slot, small), true);
  EXPECT_FALSE(served_blob_lookup(*slot, small));
  EXPECT_EQ(changes.size(), 1u);
}

}  // namespace
}  // namespace lumbrel_core::transport

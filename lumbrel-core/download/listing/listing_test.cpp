/*
 * Runs the listing checks against manifests and records built in memory, with one table of cases
 * per check and sealed blobs made by the real ciphers. `with_paths` feeds the path and size
 * checks, while the blob test encodes a manifest, seals it and then spoils copies of it in one way
 * each. Expected messages are compared as whole strings, so a change in the wording of an error
 * has to be made here as well.
 */
#include "lumbrel-core/download/listing/listing.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::download::listing {
namespace {

// Keeps the order of the list, which the tests of the first bad entry depend on.
manifest::Manifest with_paths(std::initializer_list<std::string> paths) {
  manifest::Manifest m;
  for (const auto& p : paths) m.entries.push_back({p, 1, 0, {}});
  return m;
}

TEST(CheckListingPaths, RefusesTheFirstPathThatIsNotPlain) {
  // Only a component that is exactly "." or ".." is refused, so "..a" and "x/..." pass. The case
  // with a NUL gives its length, because a string made from the bare literal would end at "n".
  const struct {
    std::string path;
    bool plain;
  } cases[] = {
      {"a/b.txt", true},      {"..a", true},   {"b c.txt", true}, {"x/...", true}, {"a:b", true},
      {"a//b", false},        {"/a", false},   {"a/", false},     {".", false},    {"a/./b", false},
      {"../x", false},        {"a\\b", false}, {std::string("n\0l", 3), false},    {"", false},
  };
  for (const auto& c : cases) {
    const auto r = check_listing_paths(with_paths({c.path}));
    EXPECT_EQ(r.has_value(), c.plain) << c.path;
  }
  const auto r = check_listing_paths(with_paths({"ok", "bad\x1b/..", "a\\b"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write bad\\u{1b}/..: it is not a plain file or folder name here");
}

TEST(CheckListingSizes, RefusesSizesThatCannotBeStored) {
  // The three bytes are U+202E in UTF-8, which reverses the direction of the text after it, so the
  // message has to show it escaped.
  manifest::Manifest m = with_paths({"a", "big\xe2\x80\xae", "c"});
  // The limit itself, 2^63 - 1, passes. One more is refused at the second entry, and the third, at
  // 2^64 - 1, is bad too but must not be the one named.
  m.entries[0].size = largest_entry_size;
  EXPECT_TRUE(check_listing_sizes(m));
  m.entries[1].size = largest_entry_size + 1;
  m.entries[2].size = ~std::uint64_t{0};
  const auto r = check_listing_sizes(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write big\\u{202e}: its size is too large");
}

TEST(IsNewAgainstFloor, RecordAndFloorCases) {
  store::Hash h1{};
  h1[0] = 1;
  store::Hash h2{};
  h2[0] = 2;
  const CofferId id;
  const struct {
    const char* what;
    std::uint64_t seq;
    store::Hash hash;
    std::optional<store::RecordFloor> floor;
    // A value is the answer expected, an error the exact text of the refusal.
    std::expected<bool, std::string> answer;
  } cases[] = {
      {"no floor", 3, h1, std::nullopt, true},
      {"newer", 5, h2, store::RecordFloor{4, h1}, true},
      {"the same version", 4, h1, store::RecordFloor{4, h1}, false},
      {"another manifest at the floor's seq", 4, h2, store::RecordFloor{4, h1},
       std::unexpected("manifest record 4 names a different manifest than the one already accepted with the same seq")},
      {"older", 3, h1, store::RecordFloor{4, h1},
       std::unexpected("manifest record 3 is not newer than 4, the latest already accepted")},
  };
  for (const auto& c : cases) {
    const auto r = is_new_against_floor(store::ManifestRecord{id, c.seq, c.hash}, c.floor);
    // Asks whether an answer is expected at all, not whether it is true: "the same version" holds
    // false and still takes this branch.
    if (c.answer) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.answer.error()) << c.what;
    }
  }
}

TEST(OpenManifestBlob, DecryptsWithTheLinksCipherAndDecodes) {
  const auto key = platform::crypto::random_secret<32>();
  manifest::Manifest m;
  m.name = "Trip";
  m.entries = {{"a.txt", 3, 1'700'000'000, {}}, {"b/c", 0, 0, {}}};
  const auto plain = manifest::encode_manifest(m).value();
  const auto sealed = blob::encrypt_blob(*blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key), plain).value();
  const auto opened = open_manifest_blob(sealed, key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->manifest, m);
  EXPECT_EQ(opened->cipher->id(), static_cast<std::uint8_t>(blob::CipherId::XChaCha20Poly1305));
  // Holds the same valid manifest, so it can only be refused for its cipher and not for its
  // content.
  const auto clear = blob::encrypt_blob(*blob::make_blob_cipher(blob::CipherId::None, key), plain).value();
  auto flipped = sealed;
  // Guards the index below, which would wrap round for a blob under five bytes.
  ASSERT_GT(flipped.size(), 40u);
  flipped[flipped.size() - 5] ^= 1;  // in the last chunk or its tag
  std::vector<std::uint8_t> unknown = sealed;
  // Byte 1 of the header names the cipher, and 2 is an id that no cipher has.
  unknown[1] = 2;
  // Sealed with the right key and cipher, so decryption succeeds and the failure comes from
  // decoding. It is the one case whose error is not `Cipher`.
  const auto not_a_manifest = blob::encrypt_blob(*blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key),
                                                 std::vector<std::uint8_t>{9, 9, 9})
                                  .value();
  const struct {
    const char* what;
    std::vector<std::uint8_t> blob;
    bool cipher_error;
  } cases[] = {
      {"empty", {}, true},
      {"one byte", {1}, true},
      {"unknown cipher", unknown, true},
      {"a chunk that fails", flipped, true},
      {"in the clear", clear, true},
      {"another key", blob::encrypt_blob(*blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305,
                                                                 platform::crypto::random_secret<32>()),
                                         plain)
                          .value(),
       true},
      {"not a manifest", not_a_manifest, false},
  };
  for (const auto& c : cases) {
    const auto r = open_manifest_blob(c.blob, key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(std::holds_alternative<DownloadError::Cipher>(r.error().variant()), c.cipher_error) << c.what;
  }
  // With no bytes or one, the blob ends before its cipher byte, so the answer is about its length
  // and not about an unknown cipher.
  EXPECT_EQ(open_manifest_blob(std::vector<std::uint8_t>{}, key).error().message(), "blob is truncated");
  EXPECT_EQ(open_manifest_blob(std::vector<std::uint8_t>{1}, key).error().message(), "blob is truncated");
  EXPECT_EQ(open_manifest_blob(unknown, key).error().message(), "unknown cipher id 2");
  EXPECT_EQ(open_manifest_blob(clear, key).error().message(),
            "blob was written with cipher None, expected XChaCha20Poly1305");
}

}  // namespace
}  // namespace lumbrel_core::download::listing

/*
 * Checks the blob's layout, size, hash and repeatability at the chunk boundary, with and without
 * encryption, and the deletion of file records. Each test sets up its own coffer fixture, so no
 * state passes between them.
 */
#include "lumbrel-core/share/version/steps.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/blake3/blake3.hpp"

namespace lumbrel_core::share::version {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The cast keeps the low eight bits: i = 0 and 1 give 7 and 38, and i = 9 gives 286, stored as
  // 30.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

TEST(MakeManifestBlob, IsTheCoffersBlobFormatChunkedAt64KiB) {
  testing::CofferDb f;
  const auto& cipher = *f.cipher;
  // 65,536 bytes are one full chunk; one more byte makes a second chunk.
  for (const std::size_t n : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}}) {
    const Bytes plain = pattern(n);
    auto made = make_manifest_blob(plain, f.cipher);
    ASSERT_TRUE(made) << made.error().message();
    const std::uint64_t chunks = n <= 65'536 ? 1 : 2;
    // Two bytes and the nonce prefix are paid once, a tag once per chunk. An empty manifest still
    // has one chunk and so one tag; 65,537 bytes have two.
    EXPECT_EQ(made->bytes.size(), 2 + cipher.nonce_prefix_len() + n + chunks * cipher.tag_len()) << n;
    EXPECT_EQ(made->hash, platform::blake3::hash(made->bytes));
    EXPECT_EQ(blob::decrypt_blob(cipher, made->bytes).value(), plain);
    // The same bytes under the same cipher make the same blob every time.
    auto again = make_manifest_blob(plain, f.cipher);
    EXPECT_EQ(again->bytes, made->bytes);
  }
}

TEST(MakeManifestBlob, WithoutEncryptionTheChunksPassUnchanged) {
  testing::CofferDb f(store::CofferKind::Cli, 0);
  const Bytes plain = pattern(100);
  auto made = make_manifest_blob(plain, f.cipher);
  ASSERT_TRUE(made);
  // The size is asserted first, so that `std::equal` below cannot read past the end of a shorter
  // blob.
  ASSERT_EQ(made->bytes.size(), 2 + plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), made->bytes.begin() + 2));
}

TEST(ForgetFileRecords, DeletesOnlyTheListedRowsOfTheCoffer) {
  testing::CofferDb f;
  std::vector<store::OwnedFile> rows;
  for (const char* p : {"a.txt", "b/c.txt", "d.txt"}) rows.push_back({p, 1, 2, 0, {}, std::nullopt});
  ASSERT_TRUE(f.store->upsert_owned_file(f.coffer.coffer_id, rows));
  // A path without a row is no error: the call succeeds and deletes the other two.
  ASSERT_TRUE(forget_file_records(f.store, f.coffer.coffer_id, {"a.txt", "d.txt", "never-there"}));
  auto left = f.store->list_owned_files(f.coffer.coffer_id);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].path, "b/c.txt");
  // With the store made to fail, the step must hand the failure on.
  f.store->fail("delete_owned_file", lumbrel_core::testing::store_faults::FaultyStateStore::busy());
  EXPECT_FALSE(forget_file_records(f.store, f.coffer.coffer_id, {"b/c.txt"}));
}

}  // namespace
}  // namespace lumbrel_core::share::version

/*
 * Takes the three steps through their good path and each of their failures, with a test store, key
 * and cipher from the shared fixture. The first test covers the record lookup. The second encrypts
 * a small manifest, writes it to the cache folder, then loads and opens it, and goes on to blobs
 * that fail at the hash, at the cipher and at the decoding in turn.
 */
#include "lumbrel-core/share/latest/steps.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/blake3/blake3.hpp"

namespace lumbrel_core::share::latest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using lumbrel_core::testing::store_faults::FaultyStateStore;

TEST(LatestRecordStep, NoRecordThenTheRecordsFactsAndTheTwoFailures) {
  testing::CofferDb f;
  auto none = load_latest_record(f.store, f.coffer.coffer_id);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  std::array<std::uint8_t, 32> hash{};
  // A nonzero byte tells the saved hash from the zeros a default `LatestRecord` holds.
  hash[0] = 7;
  ASSERT_TRUE(f.store->save_signed_record(manifest::sign_manifest_record(*f.key, 9, hash), false));
  EXPECT_EQ(load_latest_record(f.store, f.coffer.coffer_id).value(), (LatestRecord{9, hash}));

  // The row is missing altogether here, which is an error, while the missing record above was not.
  auto stranger = load_latest_record(f.store, CofferId{});
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is<ShareError::NotOwned>());
  EXPECT_EQ(stranger.error().message(), "this device does not own that coffer");

  // From here the row read itself fails, which must come out as `Store` and not as `NotOwned`.
  f.store->fail("get_owned_coffer", FaultyStateStore::busy());
  auto failed = load_latest_record(f.store, f.coffer.coffer_id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ShareError::Store>());
}

TEST(LatestManifestSteps, OpensTheMatchingBlobAndRefusesAlteredOrForeignOnes) {
  testing::CofferDb f;
  manifest::Manifest m;
  m.name = "Holiday";
  auto encoded = manifest::encode_manifest(m).value();
  const Bytes blob = blob::encrypt_blob(*f.cipher, encoded).value();
  // The hash is taken over the encrypted blob, as that is what lies on disk, not over the encoded
  // manifest.
  const auto hash = platform::blake3::hash(blob);
  // `write_latest_manifest` fails when its folder does not exist, so the folder is made first.
  std::filesystem::create_directories(f.cache);
  ASSERT_TRUE(write_latest_manifest(f.cache, blob));

  auto loaded = load_latest_manifest_blob(f.cache, hash);
  ASSERT_TRUE(loaded);
  // Passes a copy of the loaded bytes; the step hands its blob back, which is compared with the
  // original below.
  auto opened = open_latest_manifest(*loaded, f.cipher);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->blob, blob);
  EXPECT_EQ(opened->manifest->name, "Holiday");

  // Changed on disk: the hash no longer matches.
  Bytes altered = blob;
  // Flips one bit and keeps the length, so a check of size alone would miss it.
  altered.back() ^= 1;
  ASSERT_TRUE(write_latest_manifest(f.cache, altered));
  EXPECT_EQ(load_latest_manifest_blob(f.cache, hash), std::nullopt);

  // Matching bytes that another key sealed: Cipher.
  platform::crypto::SecretKey32 other;
  other.mutable_bytes()[0] = 1;
  // Goes straight to the opening step with the unaltered blob, so only the cipher can refuse it.
  auto foreign = open_latest_manifest(blob, blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, other));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<ShareError::Cipher>());

  // Plain bytes (cipher 0) that are no manifest: Manifest.
  auto plain = blob::make_blob_cipher(blob::CipherId::None, other);
  // Encrypting and opening with the same cipher lets decryption succeed, so the three bytes reach
  // `decode_manifest` and fail there.
  auto garbage = open_latest_manifest(blob::encrypt_blob(*plain, Bytes{1, 2, 3}).value(), plain);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<ShareError::Manifest>());
  // And a real manifest under cipher 0 opens.
  auto plain_ok = open_latest_manifest(blob::encrypt_blob(*plain, encoded).value(), plain);
  // Shows that the failure above came from the content and not from the use of cipher 0.
  ASSERT_TRUE(plain_ok);
  EXPECT_EQ((*plain_ok).manifest->name, "Holiday");
}

}  // namespace
}  // namespace lumbrel_core::share::latest

/*
 * Tests both ciphers through whole blobs and through single chunks. Fixed keys and generated
 * plaintexts make each run the same, so sizes, header bytes and error texts can be compared
 * exactly. One test rebuilds a chunk with libsodium alone, which pins the key derivation, nonce
 * layout and associated data independently of the cipher class. Others damage a three-chunk blob
 * in many ways and check which chunk is blamed.
 */
#include "lumbrel-core/blob/cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "lumbrel-core/blob/whole.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::blob::cipher_test {
namespace {

using platform::crypto::SecretKey32;
using Bytes = std::vector<std::uint8_t>;

SecretKey32 key_of(std::uint8_t fill) {
  SecretKey32 k;
  std::fill(k.mutable_bytes().begin(), k.mutable_bytes().end(), fill);
  return k;
}

// A repeatable pseudo-random byte sequence: the same length and seed give the same bytes, and
// another seed gives another sequence.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods; the
    // lowest byte would cycle every 256 steps.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Built once and shared by the tests, which is fine because a cipher doesn't change after
// construction.
const auto xchacha = make_blob_cipher(CipherId::XChaCha20Poly1305, key_of(0x42));
const auto none = make_blob_cipher(CipherId::None, key_of(0x42));

// value() throws if sealing fails, which fails the calling test.
Bytes encrypt(const BlobCipher& c, const Bytes& plain) { return encrypt_blob(c, plain).value(); }

// The literals are repeated on purpose: an edit to either context would change the derived keys,
// and this test catches it.
TEST(BlobCipher, ContextsAreFixed) {
  EXPECT_EQ(blob_key_context, "Lumbrel 2024-05-14 16:02:11 made blob chunk key");
  EXPECT_EQ(nonce_prefix_key_context, "Lumbrel 2024-05-14 16:02:11 blob nonce v1");
  EXPECT_EQ(blob_key_context.size(), 47u);
  EXPECT_EQ(nonce_prefix_key_context.size(), 41u);
}

TEST(BlobCipher, SizesAndLayouts) {
  struct Case {
    std::size_t plain;
    std::size_t made;
  };
  // Made size is 21 header bytes, the data, and a 16-byte tag for each chunk. Empty data still has
  // one chunk, 21 + 16 = 37; 65'537 bytes need two, 21 + 65'537 + 32 = 65'590. Exactly three full
  // chunks carry three tags, so no empty chunk follows.
  for (const Case c : {Case{0, 37}, Case{1, 38}, Case{65'536, 65'573}, Case{65'537, 65'590},
                       Case{3 * 65'536, 3 * 65'536 + 21 + 48}}) {
    const Bytes plain = pattern(c.plain);
    const Bytes made = encrypt(*xchacha, plain);
    EXPECT_EQ(made.size(), c.made) << c.plain;
    // The size computed in advance must agree with the blob really made.
    EXPECT_EQ(encrypted_size(*xchacha, c.plain), c.made);
    // Byte 0 is the format version, byte 1 the cipher id.
    EXPECT_EQ(made[0], 0x01);
    EXPECT_EQ(made[1], 0x01);
    EXPECT_EQ(decrypt_blob(*xchacha, made).value(), plain);
  }
  // None: the header, then the data unchanged.
  const Bytes ten = pattern(10);
  Bytes expected{0x01, 0x00};
  expected.insert(expected.end(), ten.begin(), ten.end());
  EXPECT_EQ(encrypt(*none, ten), expected);
  EXPECT_EQ(encrypt(*none, {}), (Bytes{0x01, 0x00}));
  EXPECT_EQ(decrypt_blob(*none, expected).value(), ten);
  EXPECT_EQ(decrypt_blob(*none, Bytes{0x01, 0x00}).value(), Bytes{});
  // Two full chunks and a short one, so that None is also tested across chunk borders.
  const Bytes big = pattern(65'536 * 2 + 5);
  EXPECT_EQ(decrypt_blob(*none, encrypt(*none, big)).value(), big);
  EXPECT_EQ(encrypted_size(*none, big.size()), big.size() + 2);
}

TEST(BlobCipher, IsDeterministicPerCofferKey) {
  const Bytes plain = pattern(100'000);
  const Bytes a = encrypt(*xchacha, plain);
  // A second cipher object with the same key must give identical bytes: the result may not depend
  // on the object or on chance.
  EXPECT_EQ(encrypt(*make_blob_cipher(CipherId::XChaCha20Poly1305, key_of(0x42)), plain), a);

  const Bytes b = encrypt(*make_blob_cipher(CipherId::XChaCha20Poly1305, key_of(0x43)), plain);
  ASSERT_EQ(b.size(), a.size());
  // Bytes 2 to 20 are the 19 prefix bytes; version and cipher id are left out because they are
  // equal under both keys.
  EXPECT_FALSE(std::equal(a.begin() + 2, a.begin() + 21, b.begin() + 2));  // the nonce prefix
  // 100'000 bytes make two chunks; the first takes 65'536 + 16 = 65'552 bytes once sealed, so the
  // second starts at 21 + 65'552.
  const std::size_t chunk0 = 21, chunk1 = 21 + 65'552;
  EXPECT_FALSE(std::equal(a.begin() + chunk0, a.begin() + chunk1, b.begin() + chunk0));
  EXPECT_FALSE(std::equal(a.begin() + chunk1, a.end(), b.begin() + chunk1));
  // Another plaintext of the same coffer gets another prefix.
  EXPECT_NE(encrypt(*xchacha, pattern(100'000, 2))[2], a[2]);
}

TEST(BlobCipher, ChunkMatchesTheAeadCalledDirectly) {
  const SecretKey32 coffer_key = key_of(0x42);
  const Bytes plain = pattern(65'536 + 300);
  const Bytes made = encrypt(*xchacha, plain);

  // Both keys and the prefix are worked out here from BLAKE3 calls, so a mistake in the cipher
  // class can't hide by appearing on both sides.
  const auto blob_key = platform::blake3::derive_key(blob_key_context, coffer_key.bytes());
  const auto prefix_key = platform::blake3::derive_key(nonce_prefix_key_context, coffer_key.bytes());
  const auto prefix = platform::blake3::keyed_hash(prefix_key, platform::blake3::hash(plain));
  ASSERT_TRUE(std::equal(prefix.begin(), prefix.begin() + 19, made.begin() + 2));

  // Chunk 1 is the last: nonce = prefix | 00 00 00 01 | 01; associated data = header.
  std::uint8_t nonce[24];
  std::copy(prefix.begin(), prefix.begin() + 19, nonce);
  nonce[19] = 0, nonce[20] = 0, nonce[21] = 0, nonce[22] = 1, nonce[23] = 1;
  Bytes sealed(300 + 16);
  // The associated data is the first 21 bytes of the made blob, its header. The message is the 300
  // bytes left after the first full chunk.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data() + 65'536, 300, made.data(), 21,
                                             nullptr, nonce, blob_key.data());
  EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), made.begin() + 21 + 65'552, made.end()));
}

// A blob of three chunks to tamper with.
struct Tampering {
  // Must be declared before `made`, which is initialized from it.
  Bytes plain = pattern(2 * 65'536 + 1000);
  Bytes made = encrypt(*xchacha, plain);
  // A full sealed chunk is 65'536 + 16 bytes, so chunk n starts at header + n * stride.
  static constexpr std::size_t header = 21, stride = 65'552;
};

TEST(BlobCipher, RefusesEveryKindOfDamage) {
  const Tampering t;
  // Held here: a case keeps only a plain pointer to its cipher.
  const auto other_key = make_blob_cipher(CipherId::XChaCha20Poly1305, key_of(1));
  struct Case {
    const char* what;
    Bytes blob;
    const BlobCipher* expected;
    std::string message;
  };
  // Each change works on a fresh copy, so the cases don't affect one another.
  auto with = [&](auto change) {
    Bytes b = t.made;
    change(b);
    return b;
  };
  // The expected texts also fix the order of checks: version, then cipher id, then lengths, then
  // the tags from chunk 0 onwards. A blob cut at a chunk border fails at chunk 1, which was sealed
  // as not last but is now the final one. A changed header byte fails at chunk 0, the first chunk
  // opened with it.
  const Case cases[] = {
      {"empty", {}, xchacha.get(), "blob is truncated"},
      {"one byte", {0x01}, xchacha.get(), "blob is truncated"},
      {"version 2", with([](Bytes& b) { b[0] = 2; }), xchacha.get(), "unsupported blob format version 2"},
      {"cipher 7", with([](Bytes& b) { b[1] = 7; }), xchacha.get(), "unknown cipher id 7"},
      {"read as None", t.made, none.get(), "blob was written with cipher XChaCha20Poly1305, expected None"},
      {"read as XChaCha", Bytes{0x01, 0x00, 5}, xchacha.get(),
       "blob was written with cipher None, expected XChaCha20Poly1305"},
      {"cut inside the header", Bytes(t.made.begin(), t.made.begin() + 10), xchacha.get(), "blob is truncated"},
      {"header alone", Bytes(t.made.begin(), t.made.begin() + 21), xchacha.get(), "blob is truncated"},
      {"last chunk shorter than a tag",
       Bytes(t.made.begin(), t.made.begin() + t.header + 2 * t.stride + 15), xchacha.get(), "blob is truncated"},
      {"cut at a chunk border", Bytes(t.made.begin(), t.made.begin() + t.header + 2 * t.stride), xchacha.get(),
       "chunk 1 failed authentication"},
      {"cut inside the last chunk", Bytes(t.made.begin(), t.made.end() - 1), xchacha.get(),
       "chunk 2 failed authentication"},
      {"chunks swapped", with([&](Bytes& b) {
         // Both chunks are full, so the swap keeps all lengths valid; only the index in the nonce
         // gives it away.
         std::swap_ranges(b.begin() + t.header, b.begin() + t.header + t.stride, b.begin() + t.header + t.stride);
       }),
       xchacha.get(), "chunk 0 failed authentication"},
      {"header changed", with([](Bytes& b) { b[5] ^= 1; }), xchacha.get(), "chunk 0 failed authentication"},
      {"chunk changed", with([&](Bytes& b) { b[t.header + t.stride + 7] ^= 1; }), xchacha.get(),
       "chunk 1 failed authentication"},
      {"tag changed", with([](Bytes& b) { b.back() ^= 1; }), xchacha.get(), "chunk 2 failed authentication"},
      {"byte added", with([](Bytes& b) { b.push_back(0); }), xchacha.get(), "chunk 2 failed authentication"},
      {"other coffer key", t.made, other_key.get(),
       "chunk 0 failed authentication"},
  };
  for (const Case& c : cases) {
    auto r = decrypt_blob(*c.expected, c.blob);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // None of these failures comes from I/O, so there is no underlying error to report.
    EXPECT_EQ(r.error().source(), nullptr) << c.what;
  }
}

TEST(BlobCipher, ChunkOperationsCheckTheNoncePrefix) {
  // A None header has no prefix, so the keyed cipher has to refuse it when sealing as well as when
  // opening.
  const BlobHeader plain_header(1, 0, {});
  auto r = xchacha->encrypt_chunk(plain_header, 0, true, pattern(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nonce prefix has length 0, expected 19");
  // 20 bytes are enough for a tag, so the call gets past the length check and fails on the prefix.
  EXPECT_EQ(xchacha->decrypt_chunk(plain_header, 0, true, pattern(20)).error().debug(),
            "InvalidNoncePrefix { expected: 19, found: 0 }");
  // 15 bytes are one short of a tag, so the wrapper answers before any nonce is built.
  EXPECT_TRUE(xchacha->decrypt_chunk(make_blob_header(*xchacha, {}), 0, true, pattern(15)).error().is<
              BlobFormatError::Truncated>());

  // Index and last flag are bound into the nonce.
  const BlobHeader header = make_blob_header(*xchacha, platform::blake3::hash(pattern(3)));
  // Chunk 4 is sealed without chunks 0 to 3: each chunk stands on its own, given header, index and
  // flag.
  const Bytes sealed = xchacha->encrypt_chunk(header, 4, false, pattern(3)).value();
  EXPECT_EQ(xchacha->decrypt_chunk(header, 4, false, sealed).value(), pattern(3));
  EXPECT_EQ(xchacha->decrypt_chunk(header, 4, true, sealed).error().message(), "chunk 4 failed authentication");
  EXPECT_EQ(xchacha->decrypt_chunk(header, 5, false, sealed).error().message(), "chunk 5 failed authentication");
  // None takes even a header made for the other cipher, because it never looks at it.
  EXPECT_EQ(none->encrypt_chunk(header, 9, true, pattern(3)).value(), pattern(3));
}

TEST(BlobFormatError, MessagesDebugFormsAndSources) {
  using E = BlobFormatError;
  EXPECT_EQ(E(E::PlaintextChanged{}).message(), "plaintext changed while it was being encrypted");
  EXPECT_EQ(E(E::TooManyChunks{}).message(), "blob has more chunks than the format allows");
  // The first value is the expected id, the second the one found.
  EXPECT_EQ(E(E::CipherMismatch{1, 0}).debug(), "CipherMismatch { expected: 1, found: 0 }");
  EXPECT_EQ(E(E::Authentication{3}).debug(), "Authentication(3)");
  const E io(platform::error::IoError::from_errno(EIO));
  EXPECT_EQ(io.message(), "I/O error: Input/output error (os error 5)");
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");
  // An id without a name is shown as its number.
  EXPECT_EQ(cipher_name(9), "9");
  EXPECT_FALSE(cipher_id_from_byte(2).has_value());
  EXPECT_EQ(cipher_id_from_byte(1), CipherId::XChaCha20Poly1305);
}

}  // namespace
}  // namespace lumbrel_core::blob::cipher_test

/*
 * Checks the XChaCha20-Poly1305 sealing and opening against two references: one published vector
 * and libsodium's own output for random inputs. Vector and Case each hold a full set of key,
 * nonce, associated data, plaintext and expected bytes, which the tests pass through the combined,
 * detached and in-place forms. Refusals must return false and also leave the output zeroed, so
 * those buffers are filled with 0xAA or hold ciphertext beforehand. The last two tests reach the
 * internal stepping and the context that each thread keeps for itself.
 */
#include "platform/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/aead_steps.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/test_hex.hpp"

namespace platform::crypto::xchacha20poly1305 {
namespace {

using testing::hex;
using testing::unhex;

// The XChaCha20-Poly1305 AEAD example of the XChaCha draft (appendix A.3.1).
struct Vector {
  // The 64 hex digits give exactly the key_len of 32 bytes, so the result of from_slice is
  // dereferenced without a test.
  Key key = *Key::from_slice(unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  // The copy is bounded by the source, not by the array: the 48 hex digits must stay 24 bytes, or
  // it would run past the end of n.
  Nonce nonce = [] {
    Nonce n;
    const auto b = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    std::copy(b.begin(), b.end(), n.begin());
    return n;
  }();
  std::vector<std::uint8_t> ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> plaintext = [] {
    constexpr std::string_view text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  std::string ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae"
      "64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9"
      "664c97637da9768812f615c68b13b52e";
  std::string tag = "c0875924c1c7987947deafd8780acf49";
};

TEST(XChaCha20Poly1305, MatchesThePublishedVectorInBothForms) {
  const Vector v;
  std::vector<std::uint8_t> sealed(v.plaintext.size() + tag_len);
  seal(v.key, v.nonce, v.ad, v.plaintext, sealed);
  EXPECT_EQ(hex(sealed), v.ciphertext + v.tag);

  std::vector<std::uint8_t> ct(v.plaintext.size());
  Tag t;
  seal_detached(v.key, v.nonce, v.ad, v.plaintext, ct, t);
  EXPECT_EQ(hex(ct), v.ciphertext);
  EXPECT_EQ(hex(t), v.tag);

  std::vector<std::uint8_t> back(v.plaintext.size());
  ASSERT_TRUE(open(v.key, v.nonce, v.ad, sealed, back));
  EXPECT_EQ(back, v.plaintext);
  ASSERT_TRUE(open_detached(v.key, v.nonce, v.ad, ct, t, back));
  EXPECT_EQ(back, v.plaintext);
}

TEST(XChaCha20Poly1305, SealsAndOpensInPlace) {
  const Vector v;
  std::vector<std::uint8_t> buf = v.plaintext;
  // Room for the tag: 114 bytes of text grow to 130. The input span on the next line still covers
  // only the first 114, which keeps out.size() == plaintext.size() + tag_len.
  buf.resize(v.plaintext.size() + tag_len);
  seal(v.key, v.nonce, v.ad, std::span(buf).first(v.plaintext.size()), buf);
  EXPECT_EQ(hex(buf), v.ciphertext + v.tag);
  ASSERT_TRUE(open(v.key, v.nonce, v.ad, buf, std::span(buf).first(v.plaintext.size())));
  EXPECT_TRUE(std::equal(v.plaintext.begin(), v.plaintext.end(), buf.begin()));
}

TEST(XChaCha20Poly1305, RefusesChangedDataAndLeavesNoPlaintext) {
  const Vector v;
  std::vector<std::uint8_t> sealed(v.plaintext.size() + tag_len);
  seal(v.key, v.nonce, v.ad, v.plaintext, sealed);
  // Filled with 0xAA so that the zeros expected after a refusal can only come from the wipe, not
  // from a fresh vector.
  std::vector<std::uint8_t> out(v.plaintext.size(), 0xAA);

  auto flipped = sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(open(v.key, v.nonce, v.ad, flipped, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));

  auto other_ad = v.ad;
  other_ad[0] ^= 1;
  EXPECT_FALSE(open(v.key, v.nonce, other_ad, sealed, out));
  auto other_nonce = v.nonce;
  // Byte 23 lies in the last 8 nonce bytes, so the subkey stays the same and only the inner nonce
  // differs, in its last byte, iv[11].
  other_nonce[23] ^= 1;
  EXPECT_FALSE(open(v.key, other_nonce, v.ad, sealed, out));
}

// Random inputs and libsodium's own XChaCha20-Poly1305 sealing of them, the
// output ours must match byte for byte.
struct Case {
  Key key;
  Nonce nonce;
  std::vector<std::uint8_t> ad, plaintext, sealed;  // sealed: ciphertext || tag

  // The random_bytes calls run init() before libsodium is called directly. The encrypt call writes
  // the ciphertext and then the tag, len + 16 bytes in all, which is the size sealed is given
  // here.
  Case(std::size_t ad_len, std::size_t len) : ad(ad_len), plaintext(len), sealed(len + tag_len) {
    random_bytes(key.mutable_bytes());
    random_bytes(nonce);
    random_bytes(ad);
    random_bytes(plaintext);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(), len, ad.data(), ad_len,
                                               nullptr, nonce.data(), key.data());
  }
  // A view into sealed, valid only as long as the Case lives; its length comes from plaintext,
  // which leaves the tag out.
  std::span<const std::uint8_t> ciphertext() const { return std::span(sealed).first(plaintext.size()); }
  Tag tag() const {
    Tag t;
    std::copy(sealed.end() - tag_len, sealed.end(), t.begin());
    return t;
  }
};

// True for an empty span, so the cases of length 0 pass the wipe checks with nothing to look at.
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Every length that crosses a block or chunk edge, with and without associated
// data. A failed open comes before the next case's sealing, so the reused
// context is also shown to carry nothing from it.
TEST(XChaCha20Poly1305, MatchesLibsodiumForEveryLengthInEveryFormAndRefusesAnyChange) {
  // 14 lengths by 5 associated data lengths give 70 cases, all on one thread and so all through
  // one context.
  for (const std::size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 4095, 16384, 65536, 65537, 100003}) {
    for (const std::size_t ad_len : {0, 1, 21, 64, 333}) {
      SCOPED_TRACE(::testing::Message() << "length " << len << ", ad " << ad_len);
      const Case c(ad_len, len);

      std::vector<std::uint8_t> sealed(len + tag_len);
      seal(c.key, c.nonce, c.ad, c.plaintext, sealed);
      EXPECT_EQ(sealed, c.sealed);
      std::vector<std::uint8_t> buf = c.plaintext;
      buf.resize(len + tag_len);
      seal(c.key, c.nonce, c.ad, std::span(buf).first(len), buf);
      EXPECT_EQ(buf, c.sealed);

      std::vector<std::uint8_t> ct(len);
      Tag tag;
      seal_detached(c.key, c.nonce, c.ad, c.plaintext, ct, tag);
      EXPECT_TRUE(std::ranges::equal(ct, c.ciphertext()));
      EXPECT_EQ(tag, c.tag());
      // Assigning the plaintext also shrinks buf from len + 16 back to len; the detached form
      // needs input and output of equal size.
      buf = c.plaintext;
      seal_detached(c.key, c.nonce, c.ad, buf, buf, tag);
      EXPECT_TRUE(std::ranges::equal(buf, c.ciphertext()));
      EXPECT_EQ(tag, c.tag());

      std::vector<std::uint8_t> back(len);
      EXPECT_TRUE(open(c.key, c.nonce, c.ad, c.sealed, back));
      EXPECT_EQ(back, c.plaintext);
      buf = c.sealed;
      EXPECT_TRUE(open(c.key, c.nonce, c.ad, buf, std::span(buf).first(len)));
      EXPECT_TRUE(std::equal(c.plaintext.begin(), c.plaintext.end(), buf.begin()));
      // Clears the plaintext left by the combined open above; otherwise a detached open that wrote
      // nothing would still compare equal.
      std::ranges::fill(back, 0);
      EXPECT_TRUE(open_detached(c.key, c.nonce, c.ad, c.ciphertext(), c.tag(), back));
      EXPECT_EQ(back, c.plaintext);
      buf.assign(c.ciphertext().begin(), c.ciphertext().end());
      EXPECT_TRUE(open_detached(c.key, c.nonce, c.ad, buf, c.tag(), buf));
      EXPECT_EQ(buf, c.plaintext);

      // One changed bit anywhere: the ciphertext, the tag, the associated
      // data, either part of the nonce (the subkey's or the inner one's), the
      // key.
      enum class Part { sealed_bytes, ad, nonce, key };
      struct Change {
        Part part;
        std::size_t bit;
      };
      // Bits are counted from the start of the part. len * 8 + 5 is in the first tag byte, just
      // after the ciphertext, so it exists even when len is 0. Nonce bit 3 is in byte 0, which
      // feeds the subkey; bit 161 is in byte 20, which feeds the inner nonce. Key bit 255 is the
      // top bit of the last byte.
      std::vector<Change> changes = {
          {Part::sealed_bytes, len * 8 + 5}, {Part::nonce, 3}, {Part::nonce, 20 * 8 + 1}, {Part::key, 31 * 8 + 7}};
      // The lowest bit of the last ciphertext byte; with len 0 there is no such byte and len - 1
      // would wrap around.
      if (len > 0) changes.push_back({Part::sealed_bytes, (len - 1) * 8});
      // Half of the ad_len * 8 bits, so a bit near the middle: for 21 bytes it is bit 84, which is
      // bit 4 of byte 10.
      if (ad_len > 0) changes.push_back({Part::ad, ad_len * 4});
      for (const Change& change : changes) {
        SCOPED_TRACE(::testing::Message() << "bit " << change.bit << " of part " << static_cast<int>(change.part));
        auto sealed_x = c.sealed;
        auto ad_x = c.ad;
        auto nonce_x = c.nonce;
        Key key_x = c.key;
        // A view of whichever copy is to change. The flip below goes through it into that copy,
        // while c stays intact for the next change.
        const std::span<std::uint8_t> part = change.part == Part::sealed_bytes ? std::span<std::uint8_t>(sealed_x)
                                             : change.part == Part::ad         ? std::span<std::uint8_t>(ad_x)
                                             : change.part == Part::nonce
                                                 ? std::span<std::uint8_t>(nonce_x)
                                                 : std::span<std::uint8_t>(key_x.mutable_bytes());
        part[change.bit / 8] ^= static_cast<std::uint8_t>(1u << (change.bit % 8));

        std::vector<std::uint8_t> out(len, 0xAA);
        EXPECT_FALSE(open(key_x, nonce_x, ad_x, sealed_x, out));
        EXPECT_TRUE(all_zero(out));
        Tag tag_x;
        std::copy(sealed_x.end() - tag_len, sealed_x.end(), tag_x.begin());
        std::ranges::fill(out, 0xAA);
        EXPECT_FALSE(open_detached(key_x, nonce_x, ad_x, std::span(sealed_x).first(len), tag_x, out));
        EXPECT_TRUE(all_zero(out));
        // The in-place open has to come last: its refusal zeros the first len bytes of sealed_x,
        // the ciphertext that the two opens above read.
        EXPECT_FALSE(open(key_x, nonce_x, ad_x, sealed_x, std::span(sealed_x).first(len)));
        EXPECT_TRUE(all_zero(std::span(sealed_x).first(len)));
      }
    }
  }
}

// The bulk goes to OpenSSL in pieces when it is longer than an int holds;
// small steps take that path, ending inside and on block edges.
TEST(XChaCha20Poly1305, FeedsLongInputsInStepsWithTheSameBytes) {
  // 209 bytes of text, so that no step above 1 divides it evenly: step 64 feeds 64, 64, 64 and 17
  // bytes, step 100 feeds 100, 100 and 9.
  const Case c(200, 3 * 64 + 17);
  for (const std::size_t step : {1, 7, 16, 64, 100}) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    std::vector<std::uint8_t> buf = c.plaintext;
    Tag tag;
    internal::seal_detached(c.key, c.nonce, c.ad, buf, buf, tag, step);
    EXPECT_TRUE(std::ranges::equal(buf, c.ciphertext()));
    EXPECT_EQ(tag, c.tag());
    EXPECT_TRUE(internal::open_detached(c.key, c.nonce, c.ad, buf, tag, buf, step));
    EXPECT_EQ(buf, c.plaintext);

    buf.assign(c.ciphertext().begin(), c.ciphertext().end());
    // The changed byte is in the last piece, and the tag is checked only after all pieces are
    // decrypted. The wipe must therefore cover the whole buffer, not just the final step.
    buf.back() ^= 0x80;
    EXPECT_FALSE(internal::open_detached(c.key, c.nonce, c.ad, buf, tag, buf, step));
    EXPECT_TRUE(all_zero(buf));
  }
}

// Each thread has a context of its own; threads sealing at once must not mix
// their keys or messages.
TEST(XChaCha20Poly1305, SealsOnManyThreadsAtOnce) {
  std::vector<Case> cases;
  // Lengths 4096 to 4099 end on a block edge or 1 to 3 bytes past it. libsodium seals them here,
  // before any thread starts, and the threads only read them.
  for (int i = 0; i < 4; ++i) cases.emplace_back(21, 4096 + i);
  // One int per thread, so each thread writes an element of its own and no lock is needed; a
  // vector<bool> would pack the flags into shared words.
  std::vector<int> wrong(cases.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < cases.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const Case& c = cases[t];
      std::vector<std::uint8_t> out(c.sealed.size()), back(c.plaintext.size());
      for (int round = 0; round < 300; ++round) {
        seal(c.key, c.nonce, c.ad, c.plaintext, out);
        // Adds at most one per round, and a wrong seal skips the open. Counting here keeps the
        // test's expectations on the main thread.
        if (out != c.sealed || !open(c.key, c.nonce, c.ad, out, back) || back != c.plaintext) ++wrong[t];
      }
    });
  }
  // The joins must come before wrong is read, since they make the threads' counts visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(cases.size(), 0));
}

}  // namespace
}  // namespace platform::crypto::xchacha20poly1305

#include "platform/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/crypto/test_hex.hpp"

namespace platform::crypto::xchacha20poly1305 {
namespace {

using testing::hex;
using testing::unhex;

// The XChaCha20-Poly1305 AEAD example of the XChaCha draft (appendix A.3.1).
struct Vector {
  Key key = *Key::from_slice(unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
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
  std::vector<std::uint8_t> out(v.plaintext.size(), 0xAA);

  auto flipped = sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(open(v.key, v.nonce, v.ad, flipped, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));

  auto other_ad = v.ad;
  other_ad[0] ^= 1;
  EXPECT_FALSE(open(v.key, v.nonce, other_ad, sealed, out));
  auto other_nonce = v.nonce;
  other_nonce[23] ^= 1;
  EXPECT_FALSE(open(v.key, other_nonce, v.ad, sealed, out));
}

}  // namespace
}  // namespace platform::crypto::xchacha20poly1305

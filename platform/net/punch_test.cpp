// The hole-punching messages: what a peer may send is checked before anything is done with it.
#include "platform/net/punch.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <array>
#include <functional>

namespace platform::net::detail::punch {
namespace {

// An identity in both forms the tests need: `key` gives the public key named in messages, `sk` is
// what `encode_candidates` signs with. `key` is declared first, so it exists when the constructor
// reads its seed.
struct Signer {
  SecretKey key = SecretKey::generate();
  std::array<std::uint8_t, 64> sk{};
  Signer() {
    std::uint8_t pk[32];
    // Both come from one seed, so signatures made with `sk` verify under `key.public_key()`.
    // libsodium insists on writing `pk`, which is dropped here.
    crypto_sign_seed_keypair(pk, sk.data(), key.seed().data());
  }
};

Candidates sample(const Signer& from, const NodeId& to, std::size_t n = 3, bool v6_only = false) {
  Candidates c{from.key.public_key(), to};
  for (std::size_t i = 0; i < c.tag.size(); ++i) c.tag[i] = static_cast<std::uint8_t>(i);
  c.seq = 7;
  c.token.fill(0xab);
  for (std::size_t i = 0; i < n; ++i) {
    // `||` binds tighter than `?:`, so this picks IPv6 when the index is odd or `v6_only` is set.
    c.addrs.emplace_back(asio::ip::make_address(i % 2 || v6_only ? "2001:db8::5" : "11.60.0.1"), static_cast<std::uint16_t>(4000 + i));
  }
  return c;
}

TEST(PunchMessages, CandidatesRoundTripSignedByTheSender) {
  Signer a;
  const Signer b;
  const auto c = sample(a, b.key.public_key());
  const auto msg = encode_candidates(c, a.sk);
  EXPECT_LE(msg.size(), max_message_len);
  const auto back = decode_candidates(msg.data(), msg.size(), a.key.public_key(), b.key.public_key());
  // Stops the test here on a failed decode, since the lines below dereference `back`.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tag, c.tag);
  EXPECT_EQ(back->seq, 7u);
  EXPECT_EQ(back->token, c.token);
  EXPECT_EQ(back->addrs, c.addrs);
  // The most there may be fits the bound; more are not put in.
  const auto full = encode_candidates(sample(a, b.key.public_key(), 12, true), a.sk);
  // Equality, not just a limit: twelve IPv6 addresses were offered, and the ones kept fill the
  // bound to the byte.
  EXPECT_EQ(full.size(), max_message_len);
  EXPECT_EQ(decode_candidates(full.data(), full.size(), a.key.public_key(), b.key.public_key())->addrs.size(),
            max_candidates);
}

TEST(PunchMessages, AMessageThatIsNotTheSendersOwnForUsIsRefused) {
  const Signer a, b, mallory;
  const auto good = encode_candidates(sample(a, b.key.public_key()), a.sk);
  // `make` builds the bytes and `from` is the key the relay would report; the receiver is `b` in
  // every case.
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> make;
    NodeId from;
  };
  const std::vector<Case> cases = {
      {"signed by another key than the one the relay delivered from",
       [&] { return encode_candidates(sample(a, b.key.public_key()), mallory.sk); }, a.key.public_key()},
      {"naming another sender than the relay's", [&] { return good; }, mallory.key.public_key()},
      {"for another receiver", [&] { return encode_candidates(sample(a, mallory.key.public_key()), a.sk); },
       a.key.public_key()},
      {"an address changed after signing",
       [&] {
         // A copy, because `good` is captured by reference and other cases still need it intact.
         auto m = good;
         // The sum skips what precedes the addresses, then goes 2 bytes further; it must follow
         // the encoder's layout. Flipping one bit leaves the length right, so the size alone
         // cannot give the change away.
         m[6 + 32 + 32 + tag_len + 8 + token_len + 2] ^= 1;
         return m;
       },
       a.key.public_key()},
      {"cut short", [&] { return std::vector<std::uint8_t>(good.begin(), good.end() - 10); }, a.key.public_key()},
      {"with bytes added",
       [&] {
         auto m = good;
         m.push_back(0);
         return m;
       },
       a.key.public_key()},
      {"over the size bound", [&] { return std::vector<std::uint8_t>(max_message_len + 1, 0); }, a.key.public_key()},
  };
  for (const auto& c : cases) {
    const auto m = c.make();
    EXPECT_FALSE(decode_candidates(m.data(), m.size(), c.from, b.key.public_key())) << c.what;
  }
}

TEST(PunchMessages, ProbesCarryTheirTokenAndNoQuicPacketIsTakenForOne) {
  Token t;
  t.fill(0x5a);
  const auto probe = encode_probe(Kind::probe, t);
  EXPECT_EQ(kind_of(probe.data(), probe.size()), Kind::probe);
  EXPECT_EQ(decode_probe(probe.data(), probe.size()), t);
  const auto answer = encode_probe(Kind::answer, t);
  EXPECT_EQ(kind_of(answer.data(), answer.size()), Kind::answer);
  // One byte short must already yield no token.
  EXPECT_FALSE(decode_probe(probe.data(), probe.size() - 1));
  // Every QUIC packet has its fixed bit set: long and short headers alike.
  for (const std::uint8_t first : {std::uint8_t(0xc0), std::uint8_t(0x40), std::uint8_t(0x5f), std::uint8_t(0xff)}) {
    auto p = probe;
    // Only the first byte differs from a valid probe, so the refusal has to come from it. The
    // fixed bit is 0x40: 0x5f is 0101 1111, a short header with it set.
    p[0] = first;
    EXPECT_FALSE(is_punch(p.data(), p.size()));
  }
  // Nor is a version negotiation packet.
  std::uint8_t buf[1200];
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = 18;
  std::memset(dcid.data, 0, 18);
  std::memset(scid.data, 1, 18);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, 0, dcid.data, dcid.datalen, scid.data,
                                                      scid.datalen, versions, 1);
  // The writer returns a negative code on failure, which the cast below would turn into a huge
  // length.
  ASSERT_GT(n, 0);
  EXPECT_FALSE(is_punch(buf, static_cast<std::size_t>(n)));
}

}  // namespace
}  // namespace platform::net::detail::punch

/*
 * Puts tickets through encode_ticket and parse_ticket and checks both the accepted spellings and
 * the error that damage leads to. sample builds a ticket the encoder accepts, while body_of and
 * text_of_public write the same wire form by hand, so that a malformed body can carry matching
 * check bytes and reach the checks behind them. Expected sizes and offsets follow from that wire
 * form, so a change of format has to be made in the helpers and in the numbers alike. Further
 * tests cover the choice of address hints and the base32 functions.
 */
#include "lumbrel-core/ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <random>

#include "lumbrel-core/manifest/compact/compact.hpp"
#include "lumbrel-core/ticket/hints.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::ticket {
namespace {

using namespace address_hint;
using E = TicketError;
// encode_ticket and parse_ticket use this same prefix by default, so cutting prefix.size()
// characters off a link leaves the bare text.
const std::string prefix(errors::link_prefix);

// The coffer id is a real public key, since parse_ticket refuses an invalid one. The seed changes
// both that id and the key (seed 1 fills the key with 0x45). This seq takes 6 varint bytes, so
// without hints the public part is 1 + 32 + 32 + 6 + 32 + 1 + 4 = 108 bytes, or 173 characters.
Ticket sample(std::uint8_t seed = 1, std::vector<AddressHint> hints = {}) {
  std::array<std::uint8_t, 32> s;
  s.fill(seed);
  const auto key = platform::crypto::Ed25519SigningKey::from_seed(platform::crypto::SecretKey32(s));
  Ticket t;
  t.coffer_id = CofferId(key.public_key());
  t.owner_node_id.fill(0x22);
  t.seq = 1712345678901;
  t.manifest_hash.fill(0x33);
  t.hints = std::move(hints);
  std::array<std::uint8_t, 32> k;
  k.fill(static_cast<std::uint8_t>(0x44 + seed));
  t.key = platform::crypto::SecretKey32(k);
  return t;
}

// One hint of each wire form, with the highest port, 65535. The wire indexes run 2, 0, 1, so a
// round trip compares equal only if the order of the hints is kept.
std::vector<AddressHint> some_hints() {
  return {Relay{"https://relay.example/"}, Ipv4{{192, 168, 1, 7}, 4433},
          Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535}};
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Looks for a value first, because error() may only be called on a failed result; a successful
// parse answers false.
template <class V>
bool fails_with(const std::expected<Ticket, TicketError>& r) {
  return !r && r.error().is<V>();
}

// A public part built by hand with correct check bytes, for the cases the
// writer never makes.
std::string text_of_public(std::vector<std::uint8_t> body, const Ticket& t) {
  // The order matters: the check in the secret part covers the public part with its own 4 check
  // bytes already appended, followed by the key.
  const auto h = platform::blake3::hash(body);
  body.insert(body.end(), h.begin(), h.begin() + 4);
  platform::blake3::Hasher s;
  s.update(body);
  s.update(t.key.bytes());
  const auto sc = s.finalize();
  std::vector<std::uint8_t> secret(t.key.bytes().begin(), t.key.bytes().end());
  secret.insert(secret.end(), sc.begin(), sc.begin() + 4);
  return base32_encode(body) + "." + base32_encode(secret);
}

// Writes the fields in wire order, without check bytes and with a hint count of 0 as the last
// byte. Tests rely on that position: they overwrite back() to claim more hints and then append the
// hint bytes.
std::vector<std::uint8_t> body_of(const Ticket& t, std::uint8_t version = 1) {
  manifest::compact::Writer w;
  w.byte(version);
  w.raw(t.coffer_id.bytes());
  w.raw(t.owner_node_id);
  w.varint(t.seq);
  w.raw(t.manifest_hash);
  w.varint(0);
  return w.take();
}

TEST(Ticket, RoundTripsInEveryForm) {
  for (const Ticket& t : {sample(1), sample(2, some_hints())}) {
    const std::string link = encode_ticket(t).value();
    ASSERT_TRUE(link.starts_with(prefix));
    const std::string bare = link.substr(prefix.size());
    EXPECT_EQ(bare, [&] {
      std::string s = bare;
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }());
    // 36 bytes are 288 bits, which need 58 characters of 5 bits each.
    EXPECT_EQ(bare.substr(bare.find('.') + 1).size(), 58u);
    for (const std::string& text : {link, bare, upper(bare), upper(link)}) {
      auto back = parse_ticket(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(Ticket, SeqZeroIsOneByteAndNoHintsIsFine) {
  Ticket t = sample();
  t.seq = 0;
  const std::string link = encode_ticket(t).value();
  // The search for the full stop starts behind the prefix, so one inside the prefix could not be
  // mistaken for the separator.
  const auto pub = base32_decode(link.substr(prefix.size(), link.find('.', prefix.size()) - prefix.size())).value();
  EXPECT_EQ(pub.size(), 1u + 32 + 32 + 1 + 32 + 1 + 4);
  // Seq starts at offset 65, after the version byte and two 32-byte ids.
  EXPECT_EQ(pub[65], 0x00);
  EXPECT_EQ(parse_ticket(link).value(), t);
}

TEST(Ticket, TrimmingAsPastedFromMail) {
  const Ticket t = sample(3, some_hints());
  const std::string link = encode_ticket(t).value();
  // Besides ASCII quotes, brackets and line ends, the wrappers include an em space (E2 80 83) and
  // a no-break space (C2 A0), which take several bytes in UTF-8.
  for (const std::string& text : {"<" + link + ">", "(" + link + ")", "\"" + link + "\".", "'" + link + "'!",
                                  "  \n" + link + "\r\n ", "\xE2\x80\x83" + link + "\xC2\xA0", "[" + link + "]?",
                                  " (" + link + ").\n"}) {
    auto r = parse_ticket(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, t);
  }
}

TEST(Ticket, DamageTable) {
  const Ticket t = sample();
  const std::string link = encode_ticket(t).value();
  const std::string bare = link.substr(prefix.size());
  const std::size_t dot = bare.find('.');
  const std::string pub = bare.substr(0, dot), sec = bare.substr(dot + 1);
  // Puts in a different but valid base32 letter, so the damaged text still consists of readable
  // characters.
  auto swap_char = [](std::string s, std::size_t i) {
    s[i] = s[i] == 'a' ? 'b' : 'a';
    return s;
  };
  // The key is the same as in the first link, so only the check over the public part can tell this
  // secret from the right one.
  const std::string other_secret = [&] {
    Ticket o = sample();
    o.seq = 99;  // same coffer, another link
    const std::string l = encode_ticket(o).value();
    return l.substr(l.find('.', prefix.size()) + 1);
  }();

  EXPECT_TRUE(fails_with<E::NotATicket>(parse_ticket("Hello, please read my note.")));
  // One character short of min_public_chars (164).
  EXPECT_TRUE(fails_with<E::NotATicket>(parse_ticket(pub.substr(0, 163) + "." + sec)));
  EXPECT_TRUE(fails_with<E::NotATicket>(parse_ticket(pub.substr(0, 80) + " " + pub.substr(80) + "." + sec)));
  EXPECT_TRUE(fails_with<E::NotATicket>(parse_ticket(pub)));
  EXPECT_TRUE(fails_with<E::TooLong>(parse_ticket(std::string(4097, 'a'))));
  EXPECT_TRUE(fails_with<E::TooLong>(parse_ticket(prefix + std::string(4097 - prefix.size(), 'a'))));
  EXPECT_TRUE(parse_ticket("  " + std::string(4096 - prefix.size() - 1, 'a') + "  ").error().is<E::NotATicket>());

  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(prefix.substr(0, prefix.size() - 1) + bare)));
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(prefix)));
  // The prefix shows that the text was meant as a link, so the lost secret is named; the same
  // public part without the prefix is just NotATicket.
  EXPECT_TRUE(fails_with<E::MissingSecret>(parse_ticket(prefix + pub)));
  EXPECT_TRUE(fails_with<E::MissingSecret>(parse_ticket(prefix + pub + ".")));
  // A full stop at the end is trimmed as punctuation: the bare text then has none.
  EXPECT_TRUE(fails_with<E::NotATicket>(parse_ticket(pub + ".")));
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(prefix + "." + sec)));
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(prefix + "a!b." + sec)));
  EXPECT_TRUE(parse_ticket(upper(prefix) + bare).has_value());

  // These places fall in the version byte, the coffer id, the owner node id and the check bytes.
  // Swapping the first character turns version 0x01 into 0x09, and the answer is still damage: the
  // check bytes are judged before the version.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, pub.size() / 2, pub.size() - 2}) {
    EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(swap_char(pub, i) + "." + sec))) << i;
  }
  // Characters 0 and 30 belong to the key, character 56 to the last check byte.
  for (std::size_t i : {std::size_t{0}, std::size_t{30}, sec.size() - 2}) {
    EXPECT_TRUE(fails_with<E::SecretPartDamaged>(parse_ticket(pub + "." + swap_char(sec, i)))) << i;
  }
  EXPECT_TRUE(fails_with<E::SecretPartDamaged>(parse_ticket(pub + "." + other_secret)));
  // 56 characters decode to exactly 35 bytes, one fewer than a secret part has.
  EXPECT_TRUE(fails_with<E::SecretPartDamaged>(parse_ticket(pub + "." + sec.substr(0, 56))));
  EXPECT_TRUE(fails_with<E::SecretPartDamaged>(parse_ticket(prefix + pub + "." + sec + "." + sec)));
  // A non-canonical end (unused bits set) is damage, not a second spelling.
  std::string loose = pub;
  // 173 characters carry 865 bits for 864 bits of data, so a canonical last character has an even
  // value. '7' stands for 31, which sets the unused bit.
  loose.back() = static_cast<char>(loose.back() == '7' ? '6' : '7');
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(loose + "." + sec)));
}

TEST(Ticket, VersionCofferIdAndBodyErrors) {
  const Ticket t = sample();
  // The check bytes match here, so it is the version that is refused, and the message names the
  // number that was read.
  EXPECT_EQ(parse_ticket(text_of_public(body_of(t, 2), t)).error().message(),
            "this ticket was made by a newer version of Lumbrel (format 2); update Lumbrel");
  // Bytes 1 to 32 hold the coffer id. A 2 followed by 31 zeros is not an Ed25519 point, and the
  // matching check bytes make sure that this is the error reported.
  std::vector<std::uint8_t> not_point = body_of(t);
  std::fill(not_point.begin() + 1, not_point.begin() + 33, 0);
  not_point[1] = 2;
  EXPECT_TRUE(fails_with<E::InvalidCofferId>(parse_ticket(text_of_public(not_point, t))));
  // With a hint count of 0 the added byte belongs to no field; leftover bytes are refused even
  // under matching check bytes.
  std::vector<std::uint8_t> extra = body_of(t);
  extra.push_back(0);
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(text_of_public(extra, t))));
  std::vector<std::uint8_t> bad_index = body_of(t);
  // The count now claims one hint, and its index 3 is one past Relay (2).
  bad_index.back() = 1;
  bad_index.push_back(3);
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(text_of_public(bad_index, t))));
  std::vector<std::uint8_t> big_port = body_of(t);
  big_port.back() = 1;
  big_port.insert(big_port.end(), {0, 1, 2, 3, 4, 0x80, 0x80, 0x04});  // port 65536
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(text_of_public(big_port, t))));
  std::vector<std::uint8_t> huge_count = body_of(t);
  huge_count.pop_back();
  // These ten bytes are the varint for 2^64 - 1, with no hints behind it. That counts as damage,
  // while the nine complete hints below get the error about their number.
  huge_count.insert(huge_count.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_TRUE(fails_with<E::PublicPartDamaged>(parse_ticket(text_of_public(huge_count, t))));
  std::vector<std::uint8_t> nine = body_of(t);
  nine.back() = 9;
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(parse_ticket(text_of_public(nine, t)).error().message(),
            "the ticket has 9 address hints, at most 8 are allowed");
}

TEST(Ticket, Limits) {
  Ticket nine = sample(1, std::vector<AddressHint>(9, Ipv4{{1, 2, 3, 4}, 5}));
  EXPECT_EQ(encode_ticket(nine).error().message(), "the ticket has 9 address hints, at most 8 are allowed");
  // One byte too long, empty, a space (32), and bytes above 126: each breaks one bound of the
  // relay URL rule.
  for (const std::string& url : {std::string(256, 'u'), std::string(), std::string("https://a b/"),
                                 std::string("https://\xC3\xA9/")}) {
    EXPECT_TRUE(encode_ticket(sample(1, {Relay{url}})).error().is<E::InvalidRelayUrl>()) << url;
  }
  // '~' is 126, so this URL sits at the upper bound of both length and byte value.
  EXPECT_TRUE(encode_ticket(sample(1, {Relay{std::string(255, '~')}})).has_value());

  // 1025 bytes of public part: 103 fixed bytes, then relay hints filling the rest.
  auto with_relays = [](std::size_t last_len) {
    std::vector<AddressHint> h;
    for (int i = 0; i < 3; ++i) h.push_back(Relay{std::string(255, 'r')});  // 3 x 258 bytes
    h.push_back(Relay{std::string(last_len, 'r')});
    Ticket t = sample(1, h);
    // A seq of 0 takes a single byte, which brings the fixed fields to 103 bytes.
    t.seq = 0;
    return t;
  };
  // 103 + 3*258 + (2 + n) + 0 = 1025 for n = 146; 2-byte length for n >= 128.
  auto r = encode_ticket(with_relays(145));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the ticket's public part is 1025 bytes, at most 1024 are allowed");
  ASSERT_TRUE(encode_ticket(with_relays(144)).has_value());

  // Reading a 1025-byte public part.
  Ticket t = with_relays(144);
  std::vector<std::uint8_t> body = body_of(t);
  body.back() = 4;
  // Each hint is index 2, a 2-byte length and the text. The body grows from 99 bytes by 3 x 258
  // and then 1 + 2 + 145, to 1021; the 4 check bytes make it 1025.
  for (std::size_t n : {255, 255, 255, 145}) {
    manifest::compact::Writer w;
    w.varint(2);
    w.text(std::string(n, 'r'));
    body.insert(body.end(), w.bytes().begin(), w.bytes().end());
  }
  ASSERT_EQ(body.size() + 4, 1025u);
  EXPECT_EQ(parse_ticket(text_of_public(body, t)).error().message(),
            "the ticket's public part is 1025 bytes, at most 1024 are allowed");
}

TEST(Ticket, GatheringHints) {
  // 3 relays and 10 socket addresses compete for 8 places. The relays come first in sorted order,
  // so ports 1 to 5 fill places 3 to 7.
  std::set<platform::net::TransportAddr> addrs;
  for (const char* r : {"https://r3.example/", "https://r1.example/", "https://r2.example/"}) {
    addrs.insert(platform::net::RelayUrl::parse(r).value());
  }
  for (unsigned short p = 1; p <= 10; ++p) {
    addrs.insert(platform::net::SocketAddr(asio::ip::make_address("10.0.0.1"), p));
  }
  const auto hints = collect_address_hints(addrs);
  ASSERT_EQ(hints.size(), 8u);
  EXPECT_EQ(std::get<Relay>(hints[0]).url, "https://r1.example/");
  EXPECT_EQ(std::get<Relay>(hints[2]).url, "https://r3.example/");
  for (std::size_t i = 3; i < 8; ++i) {
    EXPECT_EQ(std::get<Ipv4>(hints[i]), (Ipv4{{10, 0, 0, 1}, static_cast<std::uint16_t>(i - 2)}));
  }
  EXPECT_TRUE(collect_address_hints({}).empty());
}

// The router's outside address is the one a receiver elsewhere can dial: it comes before
// the home network's addresses, and a full set of those never pushes it out of the link.
TEST(Ticket, GatheringHintsPutsReachableAddressesFirst) {
  std::set<platform::net::TransportAddr> addrs;
  // Private, shared, link-local and unique-local addresses with two ports each give 12 candidates,
  // enough to fill all 8 places without the two added below.
  for (const char* a : {"10.0.0.1", "172.16.4.2", "192.168.1.7", "100.64.0.9", "169.254.3.3", "fd00::5"}) {
    for (unsigned short p = 1; p <= 2; ++p) addrs.insert(platform::net::SocketAddr(asio::ip::make_address(a), p));
  }
  addrs.insert(platform::net::SocketAddr(asio::ip::make_address("2001:db8::1"), 4433));
  addrs.insert(platform::net::SocketAddr(asio::ip::make_address("198.18.0.1"), 4433));
  const auto hints = collect_address_hints(addrs);
  ASSERT_EQ(hints.size(), 8u);
  EXPECT_EQ(std::get<Ipv4>(hints[0]), (Ipv4{{198, 18, 0, 1}, 4433}));
  EXPECT_TRUE(std::holds_alternative<Ipv6>(hints[1]));
  EXPECT_EQ(std::get<Ipv4>(hints[2]), (Ipv4{{10, 0, 0, 1}, 1}));
}

TEST(Base32, CanonicalOnly) {
  // 48 bits in 10 characters leave 2 bits unused: the final 'i' is 8 (01000), while the 'j'
  // refused below is 9 (01001).
  EXPECT_EQ(base32_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}), "mzxw6ytboi");
  EXPECT_EQ(base32_decode("MZXW6YTBOI").value(), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
  EXPECT_FALSE(base32_decode("mzxw6ytboi======"));
  EXPECT_FALSE(base32_decode("mzxw6ytboj"));  // unused bits set
  EXPECT_FALSE(base32_decode("m"));           // no whole byte has this length
}

TEST(Ticket, SeededRandomInput) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937_64 rng(0x71c4e7);
  const std::string link = encode_ticket(sample(5, some_hints())).value();
  const std::string chars = "abcdefghijklmnopqrstuvwxyz234567ABCZ.#/:";
  for (int round = 0; round < 4000; ++round) {
    std::string text = link;
    const int edits = 1 + static_cast<int>(rng() % 5);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      // An edit overwrites one character, removes up to 8, or inserts an arbitrary byte.
      switch (rng() % 3) {
        case 0: text[at] = chars[rng() % chars.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, static_cast<char>(rng())); break;
      }
      // An empty text would make the next rng() % text.size() divide by zero.
      if (text.empty()) text.push_back('x');
    }
    auto r = parse_ticket(text);
    // An edit may leave a readable ticket, for example by changing only the case of a letter, so
    // success is allowed; what was read must then survive another round trip.
    if (r) {
      EXPECT_EQ(parse_ticket(encode_ticket(*r).value()).value(), *r);
    }
  }
}

}  // namespace
}  // namespace lumbrel_core::ticket

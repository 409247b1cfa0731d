/*
 * Turns a ticket into link text and back. The text is a prefix, a base32 public part, a dot and a
 * base32 secret part. The public part holds the version, ids, sequence number, manifest hash and
 * address hints, closed by a short hash; the secret part holds the key and a hash that binds it to
 * the public part. encode_ticket and parse_ticket must agree on field order and hint tags. Parsing
 * proves the public part undamaged before reading its fields, and only then turns to the secret.
 */
#include "lumbrel-core/ticket/ticket.hpp"

#include <algorithm>

#include "lumbrel-core/manifest/compact/compact.hpp"
#include "lumbrel-core/manifest/record/point.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/unicode/text.hpp"

namespace lumbrel_core::ticket {

namespace {

using manifest::compact::Reader;
using manifest::compact::Writer;

constexpr std::size_t check_len = 4;
// 36 bytes, which base32 writes as 58 characters (288 bits, 5 to a character, rounded up).
constexpr std::size_t secret_len = 32 + check_len;
constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Takes both letter cases, so a link whose case was changed on the way still decodes: 'a' and 'A'
// give 0, '2' gives 26, '7' gives 31. The digits 0, 1, 8 and 9 give -1.
int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool is_base32_char(char c) { return base32_value(c) >= 0; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

bool is_trimmed_punctuation(char c) {
  return std::string_view(",.:;!?()[]{}<>\"'`").find(c) != std::string_view::npos;
}

// Strips what surrounds a link pasted out of a sentence. White space goes twice because removing
// punctuation can uncover more: "( abc )." becomes " abc " and then "abc".
std::string_view trim(std::string_view text) {
  text = platform::unicode::trim_white_space(text);
  while (!text.empty() && is_trimmed_punctuation(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_punctuation(text.back())) text.remove_suffix(1);
  return platform::unicode::trim_white_space(text);
}

std::array<std::uint8_t, check_len> check_of(std::span<const std::uint8_t> bytes) {
  const auto h = platform::blake3::hash(bytes);
  return {h[0], h[1], h[2], h[3]};
}

// The public part passed in includes its own check bytes, on both the writing and the reading
// side. Since the hash covers the key as well, a secret part joined to another link's public part
// is refused.
std::array<std::uint8_t, check_len> secret_check(std::span<const std::uint8_t> public_part,
                                                 std::span<const std::uint8_t, 32> key) {
  platform::blake3::Hasher h;
  h.update(public_part);
  h.update(key);
  const auto d = h.finalize();
  return {d[0], d[1], d[2], d[3]};
}

// The leading number tells read_hint which kind follows, so the numbers here and its cases must
// change together.
void write_hint(Writer& w, const AddressHint& hint) {
  std::visit(platform::error::overloaded{
                 [&](const address_hint::Ipv4& v) {
                   w.varint(0);
                   w.raw(v.ip);
                   w.varint(v.port);
                 },
                 [&](const address_hint::Ipv6& v) {
                   w.varint(1);
                   w.raw(v.ip);
                   w.varint(v.port);
                 },
                 [&](const address_hint::Relay& v) {
                   w.varint(2);
                   w.text(v.url);
                 },
             },
             hint);
}

// Any failure of the body is "damaged".
std::optional<AddressHint> read_hint(Reader& r) {
  auto index = r.varint();
  if (!index) return std::nullopt;
  auto port = [&]() -> std::optional<std::uint16_t> {
    auto p = r.varint();
    // A varint can hold more than 16 bits; without this test 65536 would be cut to port 0.
    if (!p || *p > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*p);
  };
  switch (*index) {
    case 0: {
      auto ip = r.fixed<4>();
      if (!ip) return std::nullopt;
      auto p = port();
      if (!p) return std::nullopt;
      return address_hint::Ipv4{*ip, *p};
    }
    case 1: {
      auto ip = r.fixed<16>();
      if (!ip) return std::nullopt;
      auto p = port();
      if (!p) return std::nullopt;
      return address_hint::Ipv6{*ip, *p};
    }
    case 2: {
      auto url = r.text();
      if (!url) return std::nullopt;
      return address_hint::Relay{std::move(*url)};
    }
    default:
      // The length of an unknown kind is not known, so it cannot be skipped and the whole list
      // fails.
      return std::nullopt;
  }
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits may fall off the top of the buffer: at most 4 are still waiting when 8 more arrive,
    // so only the low 12 matter.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right and no '=' is added. The byte 0xFF gives
  // '7' from its first five bits, then 111 becomes 11100, which is 28 or '4', so the text is "74".
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // Lengths that whole bytes give: remainders 0, 2, 4, 5 and 7 characters.
  const std::size_t rem = text.size() % 8;
  // The other remainders hold a character that completes no byte: 3 characters are 15 bits, one
  // byte and 7 spare, for which 2 characters would do.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base32_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Keeps just the bits not yet written out, fewer than 8, so that the test after the loop sees
    // only the leftover ones.
    buffer &= (1u << bits) - 1;
  }
  // "74" decodes to 0xFF, but "75" leaves 01 over and is refused, so apart from letter case the
  // same bytes have one spelling.
  if (buffer != 0) return std::nullopt;  // unused trailing bits must be zero
  return out;
}

// Runs both before encoding and after parsing, so the two sides accept the same hints. IP hints
// have fixed-size fields and need only the count limit.
std::expected<void, TicketError> check_address_hints(std::span<const AddressHint> hints) {
  if (hints.size() > errors::max_address_hints) return std::unexpected(TicketError::TooManyAddressHints{hints.size()});
  for (const AddressHint& h : hints) {
    const auto* relay = std::get_if<address_hint::Relay>(&h);
    if (!relay) continue;
    const std::string& url = relay->url;
    const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      // Excludes space, control characters and bytes above 126. The cast matters where char is
      // signed, as high bytes would be negative there.
      return b >= 33 && b <= 126;
    });
    if (url.empty() || url.size() > 255 || !printable) return std::unexpected(TicketError::InvalidRelayUrl{});
  }
  return {};
}

std::expected<std::string, TicketError> encode_ticket(const Ticket& ticket, std::string_view prefix) {
  if (auto r = check_address_hints(ticket.hints); !r) return std::unexpected(r.error());
  Writer w;
  w.byte(ticket_version);
  w.raw(ticket.coffer_id.bytes());
  w.raw(ticket.owner_node_id);
  w.varint(ticket.seq);
  w.raw(ticket.manifest_hash);
  w.varint(ticket.hints.size());
  for (const AddressHint& h : ticket.hints) write_hint(w, h);
  std::vector<std::uint8_t> public_part = w.take();
  const auto check = check_of(public_part);
  public_part.insert(public_part.end(), check.begin(), check.end());
  // Measured with the check bytes included, as parse_ticket measures it.
  if (public_part.size() > errors::max_public_part_len) {
    return std::unexpected(TicketError::PublicPartTooLong{public_part.size()});
  }
  platform::crypto::SecretArray<secret_len> secret;
  std::copy(ticket.key.bytes().begin(), ticket.key.bytes().end(), secret.data());
  const auto scheck = secret_check(public_part, ticket.key.bytes());
  std::copy(scheck.begin(), scheck.end(), secret.data() + 32);
  std::string out(prefix);
  out += base32_encode(public_part);
  out += '.';
  out += base32_encode(secret.bytes());
  // The text contains the key, so whoever holds it holds the secret.
  return out;
}

// The order of the tests decides which error a caller sees: shape of the text first, then the
// public part, then the secret, and last the coffer id and the hints.
std::expected<Ticket, TicketError> parse_ticket(std::string_view input, std::string_view prefix) {
  std::string_view text = trim(input);
  // Tested before any decoding, so the work on oversized input stays small.
  if (text.size() > max_ticket_text_len) return std::unexpected(TicketError::TooLong{});

  const bool link_form = starts_with_ignoring_case(text, prefix);
  if (link_form) {
    text.remove_prefix(prefix.size());
  } else if (!prefix.empty() && prefix.back() == '#' &&
             starts_with_ignoring_case(text, prefix.substr(0, prefix.size() - 1))) {
    // The text matches the prefix up to but not including its final '#', so it is reported as a
    // damaged link rather than as something else entirely.
    return std::unexpected(TicketError::PublicPartDamaged{});
  } else {
    const std::size_t dot = text.find('.');
    // Without a prefix, the text must have a long enough run before its first dot and base32
    // characters everywhere else. A second dot fails the loop below.
    bool looks = dot != std::string_view::npos && dot >= min_public_chars;
    for (std::size_t i = 0; looks && i < text.size(); ++i) {
      if (i != dot && !is_base32_char(text[i])) looks = false;
    }
    if (!looks) return std::unexpected(TicketError::NotATicket{});
  }

  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    if (text.empty()) return std::unexpected(TicketError::PublicPartDamaged{});
    return std::unexpected(TicketError::MissingSecret{});
  }
  if (dot == 0) return std::unexpected(TicketError::PublicPartDamaged{});
  if (dot + 1 == text.size()) return std::unexpected(TicketError::MissingSecret{});

  auto public_part = base32_decode(text.substr(0, dot));
  if (!public_part) return std::unexpected(TicketError::PublicPartDamaged{});
  if (public_part->size() > errors::max_public_part_len) {
    return std::unexpected(TicketError::PublicPartTooLong{public_part->size()});
  }
  // Leaves at least one byte in the body, which the read of body[0] relies on.
  if (public_part->size() <= check_len) return std::unexpected(TicketError::PublicPartDamaged{});
  const std::span<const std::uint8_t> all(*public_part);
  const auto body = all.first(all.size() - check_len);
  const auto check = check_of(body);
  if (!std::equal(check.begin(), check.end(), all.end() - check_len)) {
    return std::unexpected(TicketError::PublicPartDamaged{});
  }
  // Comes after the check bytes, so a garbled version byte is reported as damage and not as an
  // unsupported version.
  if (body[0] != ticket_version) return std::unexpected(TicketError::UnsupportedVersion{body[0]});

  Reader r(body.subspan(1));
  auto coffer = r.fixed<32>();
  auto node = r.fixed<32>();
  auto seq = r.varint();
  auto hash = r.fixed<32>();
  auto count = r.varint();
  // Reading on after a failed read is harmless: any failure means damaged.
  if (!coffer || !node || !seq || !hash || !count) return std::unexpected(TicketError::PublicPartDamaged{});
  std::vector<AddressHint> hints;
  // The count is read from the link, so it is not used directly as the size to reserve.
  hints.reserve(manifest::compact::reserve_hint(*count, r.remaining(), 2, sizeof(AddressHint), 4096));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto hint = read_hint(r);
    if (!hint) return std::unexpected(TicketError::PublicPartDamaged{});
    hints.push_back(std::move(*hint));
  }
  // Bytes left after the last hint are refused, so nothing unread can sit in an accepted body.
  if (r.remaining() != 0) return std::unexpected(TicketError::PublicPartDamaged{});

  auto secret = base32_decode(text.substr(dot + 1));
  if (!secret || secret->size() != secret_len) {
    // Even at the wrong length the bytes may hold part of a key.
    if (secret) platform::crypto::wipe(secret->data(), secret->size());
    return std::unexpected(TicketError::SecretPartDamaged{});
  }
  auto key = platform::crypto::SecretKey32(std::span<const std::uint8_t, 32>(secret->data(), 32));
  const auto scheck = secret_check(all, key.bytes());
  const bool secret_ok = std::equal(scheck.begin(), scheck.end(), secret->begin() + 32);
  // Must follow the comparison, which reads these bytes, and precede the return below, so that a
  // failed check wipes them too.
  platform::crypto::wipe(secret->data(), secret->size());
  if (!secret_ok) return std::unexpected(TicketError::SecretPartDamaged{});

  auto coffer_id = manifest::public_key_from_bytes(*coffer);
  if (!coffer_id) return std::unexpected(TicketError::InvalidCofferId{});
  if (auto ok = check_address_hints(hints); !ok) return std::unexpected(ok.error());

  Ticket t;
  t.coffer_id = *coffer_id;
  t.owner_node_id = *node;
  t.seq = *seq;
  t.manifest_hash = *hash;
  t.hints = std::move(hints);
  t.key = std::move(key);
  return t;
}

}  // namespace lumbrel_core::ticket

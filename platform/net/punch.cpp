/*
 * Turns hole-punching messages into bytes and back. Every message opens with the same magic prefix
 * and a kind byte, which the decoders check before reading further. Candidate messages are
 * variable in length and end in an Ed25519 signature over all that precedes it, so encoder and
 * decoder must agree on field order and widths. Probes and answers are a fixed-size header plus
 * token, unsigned. The functions share no state, and malformed input yields nullopt.
 */
#include "platform/net/punch.hpp"

#include <sodium.h>

#include <cstring>

namespace platform::net::detail::punch {

namespace {

constexpr std::uint8_t magic[5] = {0x00, 'L', 'M', 'H', 'P'};
constexpr std::size_t header_len = sizeof magic + 1;
constexpr std::size_t sig_len = 64;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Most significant byte first: 0x0102 becomes six zero bytes, then 01, 02. The loop over `c.seq`
  // in decode_candidates reverses this.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

bool is_punch(const std::uint8_t* data, std::size_t len) {
  return len >= header_len && std::memcmp(data, magic, sizeof magic) == 0;
}

std::optional<Kind> kind_of(const std::uint8_t* data, std::size_t len) {
  if (!is_punch(data, len)) return std::nullopt;
  const std::uint8_t k = data[sizeof magic];
  // Checked before the cast, so a kind byte such as 0 or 4 never becomes a Kind without an
  // enumerator.
  if (k < 1 || k > 3) return std::nullopt;
  return static_cast<Kind>(k);
}

std::vector<std::uint8_t> encode_candidates(const Candidates& c, std::span<const std::uint8_t, 64> sk) {
  std::vector<std::uint8_t> out(magic, magic + sizeof magic);
  out.push_back(static_cast<std::uint8_t>(Kind::candidates));
  out.insert(out.end(), c.from.bytes().begin(), c.from.bytes().end());
  out.insert(out.end(), c.to.bytes().begin(), c.to.bytes().end());
  out.insert(out.end(), c.tag.begin(), c.tag.end());
  put_u64(out, c.seq);
  out.insert(out.end(), c.token.begin(), c.token.end());
  // Addresses past the first eight are dropped silently, since decode_candidates refuses a larger
  // count.
  const std::size_t n = std::min(c.addrs.size(), max_candidates);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = c.addrs[i];
    if (a.address().is_v4()) {
      out.push_back(4);
      const auto b = a.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      const auto b = a.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port()));
  }
  std::uint8_t sig[sig_len];
  // Signs the header too, so nothing may be appended between this call and the signature.
  crypto_sign_detached(sig, nullptr, out.data(), out.size(), sk.data());
  out.insert(out.end(), sig, sig + sig_len);
  return out;
}

std::optional<Candidates> decode_candidates(const std::uint8_t* data, std::size_t len, const NodeId& from,
                                            const NodeId& to) {
  if (len > max_message_len || kind_of(data, len) != Kind::candidates) return std::nullopt;
  constexpr std::size_t fixed = header_len + 32 + 32 + tag_len + 8 + token_len + 1;
  // 113 fixed bytes plus 64 of signature make 177, the length with no addresses; the unchecked
  // reads up to the count rely on this.
  if (len < fixed + sig_len) return std::nullopt;
  const std::uint8_t* p = data + header_len;
  if (std::memcmp(p, from.bytes().data(), 32) != 0 || std::memcmp(p + 32, to.bytes().data(), 32) != 0) {
    return std::nullopt;
  }
  const std::size_t body = len - sig_len;
  if (crypto_sign_verify_detached(data + body, data, body, from.bytes().data()) != 0) return std::nullopt;
  Candidates c{from, to};
  p += 64;
  std::memcpy(c.tag.data(), p, tag_len);
  p += tag_len;
  for (int i = 0; i < 8; ++i) c.seq = (c.seq << 8) | *p++;
  std::memcpy(c.token.data(), p, token_len);
  p += token_len;
  const std::size_t n = *p++;
  if (n > max_candidates) return std::nullopt;
  const std::uint8_t* end = data + body;
  for (std::size_t i = 0; i < n; ++i) {
    if (p >= end) return std::nullopt;
    const std::uint8_t fam = *p++;
    const std::size_t alen = fam == 4 ? 4 : fam == 6 ? 16 : 0;
    // The family byte is already consumed, so an IPv4 entry needs 6 more bytes and an IPv6 one 18,
    // all before the signature.
    if (alen == 0 || static_cast<std::size_t>(end - p) < alen + 2) return std::nullopt;
    asio::ip::address ip;
    if (fam == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p, 4);
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p, 16);
      ip = asio::ip::address_v6(b);
    }
    p += alen;
    // Big-endian: bytes 0x10, 0x92 give port 4242.
    const auto port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    p += 2;
    c.addrs.emplace_back(ip, port);
  }
  // The entries must fill the signed body exactly; leftover bytes reject the message.
  if (p != end) return std::nullopt;
  return c;
}

std::array<std::uint8_t, probe_len> encode_probe(Kind kind, const Token& token) {
  std::array<std::uint8_t, probe_len> out{};
  std::memcpy(out.data(), magic, sizeof magic);
  out[sizeof magic] = static_cast<std::uint8_t>(kind);
  std::memcpy(out.data() + header_len, token.data(), token_len);
  return out;
}

std::optional<Token> decode_probe(const std::uint8_t* data, std::size_t len) {
  const auto k = kind_of(data, len);
  // The length must be exactly 22 bytes. The token is returned uncompared, so matching it is the
  // caller's job.
  if (len != probe_len || (k != Kind::probe && k != Kind::answer)) return std::nullopt;
  Token t;
  std::memcpy(t.data(), data + header_len, token_len);
  return t;
}

}  // namespace platform::net::detail::punch

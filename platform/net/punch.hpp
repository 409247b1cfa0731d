// Hole punching between two endpoints whose connection goes through a relay (internal): the
// messages they exchange to find a direct path.
//
// Each side sends the other, inside the relay's forwarded payload, the addresses it may be
// reached at (its candidates), signed with its key. Then both send probes to each other's
// candidates at once: a probe that crosses both routers is answered, and the dialling side
// moves the connection onto that path (QUIC path validation proves it first).
//
// None of these can be taken for a QUIC packet: each starts with a zero byte, where every
// QUIC packet has its second-highest bit set (the endpoint never offers to grease it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/addr.hpp"
#include "platform/net/key.hpp"

namespace platform::net::detail::punch {

inline constexpr std::size_t token_len = 16;
inline constexpr std::size_t tag_len = 18;  // the connection's first destination id, which both ends know
inline constexpr std::size_t max_candidates = 8;
// The largest candidate message there can be; longer ones are refused unread.
inline constexpr std::size_t max_message_len = 6 + 32 + 32 + tag_len + 8 + token_len + 1 + max_candidates * 19 + 64;
inline constexpr std::size_t probe_len = 6 + token_len;

using Token = std::array<std::uint8_t, token_len>;
using Tag = std::array<std::uint8_t, tag_len>;

enum class Kind : std::uint8_t { candidates = 1, probe = 2, answer = 3 };

// Whether `data` is one of these messages (of any kind), not a QUIC packet.
bool is_punch(const std::uint8_t* data, std::size_t len);
std::optional<Kind> kind_of(const std::uint8_t* data, std::size_t len);

struct Candidates {
  Candidates(NodeId f, NodeId t) : from(f), to(t) {}
  NodeId from;
  NodeId to;
  Tag tag{};
  std::uint64_t seq = 0;  // rises with each message of one connection's side
  Token token{};          // what probes to the sender must carry
  std::vector<SocketAddr> addrs;
};

// The signed message; `sk` is the 64-byte libsodium signing key of `c.from`. At most
// `max_candidates` addresses are put in.
std::vector<std::uint8_t> encode_candidates(const Candidates& c, std::span<const std::uint8_t, 64> sk);

// The message, when it is well formed, signed by `from` (the key the relay delivered it
// from) and addressed to `to`; nullopt otherwise.
std::optional<Candidates> decode_candidates(const std::uint8_t* data, std::size_t len, const NodeId& from,
                                            const NodeId& to);

// A probe or its answer, carrying the token of the side it is sent to.
std::array<std::uint8_t, probe_len> encode_probe(Kind kind, const Token& token);
// The token of a probe or answer; nullopt for anything else.
std::optional<Token> decode_probe(const std::uint8_t* data, std::size_t len);

}  // namespace platform::net::detail::punch

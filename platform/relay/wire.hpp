// The relay protocol's wire constants, for both ends.
//
// After TLS, both sides exchange frames: a 1-byte type, a 2-byte big-endian
// payload length, then the payload. The relay opens with a challenge; the
// client answers with the Ed25519 key it claims and its signature over the
// challenge bound to this TLS session; the relay welcomes it with the address
// it sees it from. Then clients send packets to a destination key and the
// relay delivers them to that key's holder with the sender's key in front.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::relay::wire {

inline constexpr std::uint8_t protocol_version = 1;

inline constexpr std::size_t frame_header_len = 3;  // type, length (u16 big-endian)
inline constexpr std::size_t key_len = 32;           // an Ed25519 public key
inline constexpr std::size_t signature_len = 64;
inline constexpr std::size_t challenge_len = 32;
inline constexpr std::size_t ping_len = 8;

// One QUIC packet (a UDP payload); a larger one is refused whole.
inline constexpr std::size_t max_packet_len = 2048;
// The largest payload of any frame: a key in front of one packet.
inline constexpr std::size_t max_payload_len = key_len + max_packet_len;

enum class FrameType : std::uint8_t {
  challenge = 1,  // relay -> client: version, challenge
  auth = 2,       // client -> relay: key, signature
  welcome = 3,    // relay -> client: observed address
  send = 4,       // client -> relay: destination key, packet
  deliver = 5,    // relay -> client: source key, packet
  ping = 6,       // either way: 8 opaque bytes
  pong = 7,       // the answer: the ping's bytes
  refused = 8,    // relay -> client, then close: reason
};

// Why the relay closes a connection (the payload of `refused`).
enum class RefusedReason : std::uint8_t {
  bad_auth = 1,     // the signature does not prove the key
  replaced = 2,     // the same key connected again
  protocol = 3,     // a frame that breaks the protocol
  busy = 4,         // the relay is full
  bad_version = 5,  // a protocol version the other side does not speak
};

// The observed address: family (4 or 6), address bytes, port (u16 big-endian).
inline constexpr std::uint8_t address_v4 = 4;
inline constexpr std::uint8_t address_v6 = 6;

// The signed message is this label, the challenge, then the TLS exporter
// value below, so a proof made for one session is worth nothing in another.
inline constexpr std::string_view auth_label = "p2p-relay/1 client proof";
inline constexpr std::string_view exporter_label = "EXPORTER-p2p-relay-1";
inline constexpr std::size_t exporter_len = 32;

// Keep-alives and time limits both ends agree on.
inline constexpr std::chrono::seconds keepalive_interval{15};
inline constexpr std::chrono::seconds default_idle_timeout{45};
inline constexpr std::chrono::seconds default_handshake_timeout{10};

// The URL scheme and the query key that carries the relay's certificate pin
// (SHA-256 of its SubjectPublicKeyInfo, 64 hexadecimal digits).
inline constexpr std::string_view url_scheme = "https://";
inline constexpr std::string_view pin_key = "pin";
inline constexpr std::uint16_t default_port = 443;

}  // namespace platform::relay::wire

// Relay frames: the messages both ends exchange, their encoding, and an
// incremental reader that never holds more than one partial frame beyond what
// it was last given.
//
// Thread-compatible: a reader belongs to one connection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/relay/wire.hpp"

namespace platform::relay {

using PublicKey = std::array<std::uint8_t, wire::key_len>;

struct Challenge {
  std::uint8_t version = wire::protocol_version;
  std::array<std::uint8_t, wire::challenge_len> nonce{};
};
struct Auth {
  PublicKey key{};
  std::array<std::uint8_t, wire::signature_len> signature{};
};
struct Welcome {
  asio::ip::address address;
  std::uint16_t port = 0;
};
// `send` (to `peer`) and `deliver` (from `peer`) share one shape.
struct Packet {
  PublicKey peer{};
  std::vector<std::uint8_t> data;
};
struct Send : Packet {};
struct Deliver : Packet {};
struct Ping {
  std::array<std::uint8_t, wire::ping_len> nonce{};
};
struct Pong {
  std::array<std::uint8_t, wire::ping_len> nonce{};
};
struct Refused {
  wire::RefusedReason reason = wire::RefusedReason::protocol;
};
// A frame type this end does not know: skipped, so later versions can add some.
struct Unknown {
  std::uint8_t type = 0;
};

using Message = std::variant<Challenge, Auth, Welcome, Send, Deliver, Ping, Pong, Refused, Unknown>;

// Why bytes are not a valid frame; the connection cannot go on after it.
enum class FrameError {
  too_large,  // a length over wire::max_payload_len
  malformed,  // a known type whose payload has the wrong shape
};
std::string frame_error_text(FrameError e);

// The whole frame (header and payload) of a message. `Unknown` encodes as an
// empty frame of its type.
std::vector<std::uint8_t> encode(const Message& m);
// Appends the frame of a packet to `out` without building a Message first.
void append_packet_frame(wire::FrameType type, const PublicKey& peer,
                         std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// The message of one frame's type and payload.
std::expected<Message, FrameError> decode(std::uint8_t type, std::span<const std::uint8_t> payload);

// One whole frame as it lies in a reader's buffer, valid until the reader is next touched.
struct FrameView {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> payload;
};

class FrameReader {
 public:
  // Bytes as they came off the stream.
  void append(std::span<const std::uint8_t> bytes);
  // Room for up to `n` bytes to be read straight into; `commit` then says how
  // many were. Nothing else may touch the reader in between.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // The next whole frame's message, nullopt when more bytes are needed, or the
  // error that ends the stream (the reader stays failed).
  std::expected<std::optional<Message>, FrameError> next();
  // As `next`, without decoding the payload: packets can then be passed on without a copy
  // of their own. The payload's length is checked, its shape is not.
  std::expected<std::optional<FrameView>, FrameError> next_frame();
  // Bytes held (a partial frame and what was not yet read).
  std::size_t buffered() const { return end_ - pos_; }
  // The buffer the views of `next_frame` point into, and its size.
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }
  // Gives up the buffer the frames read so far lie in, whole, and goes on in `fresh` with
  // what is held: read frames can then be passed on without a copy of their own. `fresh`
  // keeps its size when it has room enough.
  std::vector<std::uint8_t> swap_buffer(std::vector<std::uint8_t> fresh);
  // Gives back the buffer's memory when nothing is held (a connection gone quiet).
  void release();

 private:
  // Moves what is held to the front, so the buffer stays one frame plus one read.
  void compact();

  std::vector<std::uint8_t> buf_;  // [pos_, end_) is held; the rest is room
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<FrameError> failed_;
};

}  // namespace platform::relay

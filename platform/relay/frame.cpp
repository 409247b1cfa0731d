/*
 * Turns relay messages into bytes and back. A frame is a type byte, a two-byte big-endian payload
 * length, then the payload. Bytes off the stream enter a `FrameReader` through `append`, or
 * through `prepare` and then `commit`; `next_frame` cuts whole frames out of its buffer, and
 * `next` also passes them to `decode`. The first error is kept, and later calls of either return
 * it again.
 */
#include "platform/relay/frame.hpp"

#include <algorithm>
#include <cstring>

#include "platform/error/overloaded.hpp"

namespace platform::relay {

namespace {

using wire::FrameType;

// Callers must keep `len` within `wire::max_payload_len`, which the receiving reader enforces. A
// length of 300 goes out as 0x01, 0x2c.
void put_header(std::vector<std::uint8_t>& out, FrameType type, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len & 0xff));
}

template <std::size_t N>
void put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Copies without a bounds check, so callers first make sure that `at + N` bytes are there.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> p, std::size_t at) {
  std::array<std::uint8_t, N> a;
  std::memcpy(a.data(), p.data() + at, N);
  return a;
}

std::vector<std::uint8_t> frame(FrameType type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(wire::frame_header_len + payload.size());
  put_header(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A family byte, the address, then the port in big-endian order: 7 bytes for IPv4, 19 for IPv6.
// Port 443 ends as 0x01, 0xbb.
std::vector<std::uint8_t> encode_address(const Welcome& w) {
  std::vector<std::uint8_t> p;
  if (w.address.is_v6()) {
    p.push_back(wire::address_v6);
    put(p, w.address.to_v6().to_bytes());
  } else {
    p.push_back(wire::address_v4);
    put(p, w.address.to_v4().to_bytes());
  }
  p.push_back(static_cast<std::uint8_t>(w.port >> 8));
  p.push_back(static_cast<std::uint8_t>(w.port & 0xff));
  return p;
}

std::expected<Message, FrameError> decode_welcome(std::span<const std::uint8_t> p) {
  Welcome w;
  std::size_t addr_len = 0;
  if (p.empty()) return std::unexpected(FrameError::malformed);
  if (p[0] == wire::address_v4) {
    addr_len = 4;
  } else if (p[0] == wire::address_v6) {
    addr_len = 16;
  } else {
    return std::unexpected(FrameError::malformed);
  }
  // Must come before the reads below, which index up to `2 + addr_len` unchecked.
  if (p.size() != 1 + addr_len + 2) return std::unexpected(FrameError::malformed);
  if (addr_len == 4) {
    w.address = asio::ip::address_v4(take<4>(p, 1));
  } else {
    w.address = asio::ip::address_v6(take<16>(p, 1));
  }
  w.port = static_cast<std::uint16_t>(p[1 + addr_len] << 8 | p[2 + addr_len]);
  return w;
}

template <class T>
std::expected<Message, FrameError> decode_packet(std::span<const std::uint8_t> p) {
  // A payload of just the key is valid and gives a packet with empty data.
  if (p.size() < wire::key_len) return std::unexpected(FrameError::malformed);
  T m;
  m.peer = take<wire::key_len>(p, 0);
  m.data.assign(p.begin() + wire::key_len, p.end());
  return m;
}

}  // namespace

std::string frame_error_text(FrameError e) {
  switch (e) {
    case FrameError::too_large: return "frame over the size limit";
    case FrameError::malformed: return "malformed frame";
  }
  return "bad frame";
}

// The length counts the key as well as the data. Since `out` is only added to, repeated calls lay
// frames back to back in one buffer.
void append_packet_frame(FrameType type, const PublicKey& peer, std::span<const std::uint8_t> data,
                         std::vector<std::uint8_t>& out) {
  put_header(out, type, wire::key_len + data.size());
  put(out, peer);
  out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> encode(const Message& m) {
  using platform::error::overloaded;
  return std::visit(
      overloaded{
          [](const Challenge& c) {
            // The braces make a vector holding the version byte, not one of that length.
            std::vector<std::uint8_t> p{c.version};
            put(p, c.nonce);
            return frame(FrameType::challenge, p);
          },
          [](const Auth& a) {
            std::vector<std::uint8_t> p;
            put(p, a.key);
            put(p, a.signature);
            return frame(FrameType::auth, p);
          },
          [](const Welcome& w) { return frame(FrameType::welcome, encode_address(w)); },
          [](const Send& s) {
            std::vector<std::uint8_t> out;
            append_packet_frame(FrameType::send, s.peer, s.data, out);
            return out;
          },
          [](const Deliver& d) {
            std::vector<std::uint8_t> out;
            append_packet_frame(FrameType::deliver, d.peer, d.data, out);
            return out;
          },
          [](const Ping& p) { return frame(FrameType::ping, p.nonce); },
          [](const Pong& p) { return frame(FrameType::pong, p.nonce); },
          [](const Refused& r) {
            const std::uint8_t b = static_cast<std::uint8_t>(r.reason);
            return frame(FrameType::refused, std::span<const std::uint8_t>(&b, 1));
          },
          [](const Unknown& u) { return frame(static_cast<FrameType>(u.type), {}); },
      },
      m);
}

// Types of fixed layout must match their length exactly, so trailing bytes are refused. A type
// with no case becomes `Unknown` whatever its payload, within the size limit.
std::expected<Message, FrameError> decode(std::uint8_t type, std::span<const std::uint8_t> p) {
  if (p.size() > wire::max_payload_len) return std::unexpected(FrameError::too_large);
  const auto exact = [&](std::size_t n) { return p.size() == n; };
  switch (static_cast<FrameType>(type)) {
    case FrameType::challenge: {
      if (!exact(1 + wire::challenge_len)) return std::unexpected(FrameError::malformed);
      Challenge c;
      c.version = p[0];
      c.nonce = take<wire::challenge_len>(p, 1);
      return c;
    }
    case FrameType::auth: {
      if (!exact(wire::key_len + wire::signature_len)) return std::unexpected(FrameError::malformed);
      Auth a;
      a.key = take<wire::key_len>(p, 0);
      a.signature = take<wire::signature_len>(p, wire::key_len);
      return a;
    }
    case FrameType::welcome: return decode_welcome(p);
    case FrameType::send: return decode_packet<Send>(p);
    case FrameType::deliver: return decode_packet<Deliver>(p);
    case FrameType::ping:
      if (!exact(wire::ping_len)) return std::unexpected(FrameError::malformed);
      return Ping{take<wire::ping_len>(p, 0)};
    case FrameType::pong:
      if (!exact(wire::ping_len)) return std::unexpected(FrameError::malformed);
      return Pong{take<wire::ping_len>(p, 0)};
    case FrameType::refused:
      if (!exact(1)) return std::unexpected(FrameError::malformed);
      return Refused{static_cast<wire::RefusedReason>(p[0])};
  }
  return Unknown{type};
}

// The two ranges can overlap, hence `memmove`. With `pos_` 100 and `end_` 130, 30 bytes move to
// the front and `end_` becomes 30. Earlier views then no longer show their frames.
void FrameReader::compact() {
  if (pos_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Compacting first reuses the room of frames already read, so the buffer grows only when what is
// held plus `n` does not fit. Growing may move it, which ends earlier views.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  compact();
  // Grown only: the room is written by the caller, never read before `commit`.
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return std::span<std::uint8_t>(buf_.data() + end_, n);
}

// The clamp keeps `end_` inside the buffer if `n` is more than the room there is.
void FrameReader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

// Only the held bytes are copied. The old buffer comes back unchanged, so views taken from it
// still point at their frames while the caller keeps the returned vector.
std::vector<std::uint8_t> FrameReader::swap_buffer(std::vector<std::uint8_t> fresh) {
  const std::size_t held = end_ - pos_;
  if (fresh.size() < held) fresh.resize(held);
  if (held > 0) std::memcpy(fresh.data(), buf_.data() + pos_, held);
  buf_.swap(fresh);
  pos_ = 0;
  end_ = held;
  return fresh;
}

void FrameReader::release() {
  if (end_ != pos_) return;
  pos_ = end_ = 0;
  // Swapping with an empty vector frees the memory; `clear` would keep the capacity.
  std::vector<std::uint8_t>().swap(buf_);
}

std::expected<std::optional<FrameView>, FrameError> FrameReader::next_frame() {
  if (failed_) return std::unexpected(*failed_);
  const std::size_t avail = end_ - pos_;
  if (avail < wire::frame_header_len) return std::nullopt;
  const std::uint8_t* h = buf_.data() + pos_;
  const std::size_t len = static_cast<std::size_t>(h[1]) << 8 | h[2];
  // Checked before waiting for the payload, so an oversized frame fails once its header is in and
  // is not buffered.
  if (len > wire::max_payload_len) {
    failed_ = FrameError::too_large;
    return std::unexpected(*failed_);
  }
  // Nothing is consumed yet: with a length of 300 and 200 bytes held, the next call reads the same
  // header again.
  if (avail < wire::frame_header_len + len) return std::nullopt;
  pos_ += wire::frame_header_len + len;
  return std::optional<FrameView>(FrameView{h[0], std::span<const std::uint8_t>(h + wire::frame_header_len, len)});
}

std::expected<std::optional<Message>, FrameError> FrameReader::next() {
  auto f = next_frame();
  if (!f) return std::unexpected(f.error());
  if (!*f) return std::nullopt;
  auto m = decode((*f)->type, (*f)->payload);
  // The frame is already consumed, so the error is stored: otherwise the next call would carry on
  // with the frame after it.
  if (!m) {
    failed_ = m.error();
    return std::unexpected(*failed_);
  }
  return std::optional<Message>(std::move(*m));
}

}  // namespace platform::relay

// An in-process network of endpoints, for tests of the protocols built on the endpoint.
//
// Endpoints bound on a `LoopbackNetwork` give the same `Endpoint`, `Connection` and stream
// types as real ones, and they reach each other by node id without sockets. A test can make
// faults happen on the data an endpoint sends (a reset with a code, an end after some bytes,
// a stall, extra bytes after the end), start connections on a relay path and later move them
// to a direct one, make an endpoint unreachable, or let another endpoint answer for a node
// id (a peer that presents another key).
//
// Thread-safe. Data moves at once (no latency) with flow control per stream.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/bytes.hpp"
#include "platform/net/endpoint.hpp"

namespace platform::net {

namespace detail {
class LoopNet;
}

struct StreamFault {
  enum class Kind {
    reset_after,   // after `after` bytes the receiver sees a reset with `code`
    finish_after,  // after `after` bytes the receiver sees the end of the stream
    stall_after,   // after `after` bytes nothing more arrives
    extra_bytes,   // `extra` arrives after the sender's last byte, before the end
  };
  Kind kind = Kind::reset_after;
  std::uint64_t after = 0;
  std::uint64_t code = 0;
  Bytes extra;
  // Only streams of connections under this ALPN.
  std::optional<std::string> alpn;
  // How many more streams it applies to (each stream the endpoint opens or accepts takes
  // one); 0 applies it to every stream.
  std::uint32_t times = 1;

  static StreamFault reset(std::uint64_t after, std::uint64_t code) {
    StreamFault f;
    f.kind = Kind::reset_after;
    f.after = after;
    f.code = code;
    return f;
  }
  static StreamFault finish(std::uint64_t after) {
    StreamFault f;
    f.kind = Kind::finish_after;
    f.after = after;
    return f;
  }
  static StreamFault stall(std::uint64_t after) {
    StreamFault f;
    f.kind = Kind::stall_after;
    f.after = after;
    return f;
  }
  static StreamFault extra_bytes(Bytes extra) {
    StreamFault f;
    f.kind = Kind::extra_bytes;
    f.extra = std::move(extra);
    return f;
  }
};

struct LoopbackOptions {
  std::vector<std::string> alpns;
  // The endpoint's local addresses; by default one made-up address on 127.0.0.1.
  std::optional<std::set<TransportAddr>> addrs;
  RelayMode relay_mode;
  // Bytes a stream takes before its reader must read (the receive window).
  std::uint64_t stream_window = 1u << 20;
  std::uint64_t max_concurrent_bidi_streams = 128;

  static LoopbackOptions accepting(std::vector<std::string> alpns) {
    LoopbackOptions o;
    o.alpns = std::move(alpns);
    return o;
  }
};

class LoopbackNetwork {
 public:
  explicit LoopbackNetwork(asio::any_io_executor ex);
  ~LoopbackNetwork();
  LoopbackNetwork(const LoopbackNetwork&) = delete;
  LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;

  std::expected<Endpoint, BindError> bind(SecretKey key, LoopbackOptions options = {});

  // Faults on the streams that `endpoint` sends on from now on.
  void add_stream_fault(const NodeId& endpoint, StreamFault fault);
  void clear_stream_faults(const NodeId& endpoint);
  // Connections that `endpoint` dials or accepts from now on start on a relay path through
  // `relay` (none: direct).
  void set_relay_path(const NodeId& endpoint, std::optional<RelayUrl> relay);
  // Moves the connection with this stable id (either side) to a new direct path: both sides
  // see the path opened and selected. False when no such connection is open.
  bool switch_to_direct(std::uint64_t stable_id);
  // Ends a path of the connection (either side); both sides see it end with its counters.
  bool end_path(std::uint64_t stable_id, std::uint64_t path_id);
  // Dials to an unreachable endpoint fail as a handshake that timed out.
  void set_reachable(const NodeId& endpoint, bool reachable);
  // Dials to `dialled` reach `answering` instead (which then proves the wrong key).
  void answer_for(const NodeId& dialled, const NodeId& answering);

 private:
  std::shared_ptr<detail::LoopNet> net_;
};

}  // namespace platform::net

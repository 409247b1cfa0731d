// The endpoint's error types: binding, dialling, why a connection ended, and stream failures.
//
// Each is a small value over a std::variant of its variants. Texts that come from a peer
// (close reasons) are shown with control characters replaced, never trusted as they are.
// Stream errors keep their texts fixed ("connection lost", "closed stream", "0-RTT rejected",
// "sending stopped by peer: error N") because callers build user sentences from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/error/error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/key.hpp"

namespace platform::net {

namespace detail {
// What the error types below share: the variant each holds, and access to it.
// `Variants` declares the variant structs and `Variant` over them; deriving from it
// keeps them reachable as `ReadError::Reset`.
template <class Variants>
class VariantErrorOf : public Variants, public platform::error::Error {
 public:
  using Variant = typename Variants::Variant;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VariantErrorOf(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }

 protected:
  Variant v_;
};
}  // namespace detail

// Why a connection ended, or why it could not be made.
struct ConnectionErrorVariants {
  struct LocallyClosed {};
  // The peer closed with an application code and a reason.
  struct ApplicationClosed { std::uint64_t code; std::string reason; };
  // The peer closed with a transport error code.
  struct TransportClosed { std::uint64_t code; std::string reason; };
  // The peer broke the protocol and this side closed the connection.
  struct ProtocolViolation { std::string detail; };
  struct TimedOut {};
  struct HandshakeTimedOut {};
  struct Reset {};
  struct PeerKeyMismatch { NodeId expected; std::optional<NodeId> presented; };
  struct ProtocolNotOffered { std::string alpn; };
  struct KeyRefused {};
  struct HandshakeFailed { std::string detail; };
  struct EndpointClosed {};
  using Variant = std::variant<LocallyClosed, ApplicationClosed, TransportClosed, ProtocolViolation, TimedOut,
                               HandshakeTimedOut, Reset, PeerKeyMismatch, ProtocolNotOffered, KeyRefused,
                               HandshakeFailed, EndpointClosed>;
};

class ConnectionError final : public detail::VariantErrorOf<ConnectionErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
};

// Binding an endpoint failed.
struct BindErrorVariants {
  struct Socket { SocketAddr addr; platform::error::IoError error; };
  struct NothingToBind {};
  struct Tls { std::string detail; };
  using Variant = std::variant<Socket, NothingToBind, Tls>;
};

class BindError final : public detail::VariantErrorOf<BindErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

// Dialling a peer failed.
struct ConnectErrorVariants {
  struct NoAddress { NodeId node_id; bool had_relays; };
  struct InvalidAlpn { std::string alpn; };
  struct EndpointClosed {};
  struct Connection { ConnectionError error; };
  using Variant = std::variant<NoAddress, InvalidAlpn, EndpointClosed, Connection>;
};

class ConnectError final : public detail::VariantErrorOf<ConnectErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  // The connection error behind a failed handshake, if that is what happened.
  const ConnectionError* connection_error() const;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

// Operating on a stream that is already finished, reset, stopped or gone.
class ClosedStream final : public platform::error::Error {
 public:
  std::string message() const override { return "closed stream"; }
  std::string debug() const override { return "ClosedStream"; }
};

struct WriteErrorVariants {
  struct Stopped { std::uint64_t code; };
  struct ConnectionLost { ConnectionError error; };
  struct ClosedStream {};
  struct ZeroRttRejected {};
  using Variant = std::variant<Stopped, ConnectionLost, ClosedStream, ZeroRttRejected>;
};

class WriteError final : public detail::VariantErrorOf<WriteErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

struct ReadErrorVariants {
  struct Reset { std::uint64_t code; };
  struct ConnectionLost { ConnectionError error; };
  struct ClosedStream {};
  struct ZeroRttRejected {};
  using Variant = std::variant<Reset, ConnectionLost, ClosedStream, ZeroRttRejected>;
};

class ReadError final : public detail::VariantErrorOf<ReadErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

struct ReadExactErrorVariants {
  struct FinishedEarly { std::size_t bytes_read; };
  using Variant = std::variant<FinishedEarly, ReadError>;
};

class ReadExactError final : public detail::VariantErrorOf<ReadExactErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

struct ReadToEndErrorVariants {
  struct TooLong {};
  using Variant = std::variant<TooLong, ReadError>;
};

class ReadToEndError final : public detail::VariantErrorOf<ReadToEndErrorVariants> {
 public:
  using VariantErrorOf::VariantErrorOf;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

// A peer's text made safe to show: invalid UTF-8 and control characters replaced.
std::string shown_peer_text(std::string_view text);

}  // namespace platform::net

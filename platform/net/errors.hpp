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

// Why a connection ended, or why it could not be made.
class ConnectionError final : public platform::error::Error {
 public:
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

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ConnectionError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  std::string message() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

// Binding an endpoint failed.
class BindError final : public platform::error::Error {
 public:
  struct Socket { SocketAddr addr; platform::error::IoError error; };
  struct NothingToBind {};
  struct Tls { std::string detail; };
  using Variant = std::variant<Socket, NothingToBind, Tls>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  BindError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

// Dialling a peer failed.
class ConnectError final : public platform::error::Error {
 public:
  struct NoAddress { NodeId node_id; bool had_relays; };
  struct InvalidAlpn { std::string alpn; };
  struct EndpointClosed {};
  struct Connection { ConnectionError error; };
  using Variant = std::variant<NoAddress, InvalidAlpn, EndpointClosed, Connection>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ConnectError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  // The connection error behind a failed handshake, if that is what happened.
  const ConnectionError* connection_error() const;
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

// Operating on a stream that is already finished, reset, stopped or gone.
class ClosedStream final : public platform::error::Error {
 public:
  std::string message() const override { return "closed stream"; }
  std::string debug() const override { return "ClosedStream"; }
};

class WriteError final : public platform::error::Error {
 public:
  struct Stopped { std::uint64_t code; };
  struct ConnectionLost { ConnectionError error; };
  struct ClosedStream {};
  struct ZeroRttRejected {};
  using Variant = std::variant<Stopped, ConnectionLost, ClosedStream, ZeroRttRejected>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  WriteError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

class ReadError final : public platform::error::Error {
 public:
  struct Reset { std::uint64_t code; };
  struct ConnectionLost { ConnectionError error; };
  struct ClosedStream {};
  struct ZeroRttRejected {};
  using Variant = std::variant<Reset, ConnectionLost, ClosedStream, ZeroRttRejected>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ReadError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

class ReadExactError final : public platform::error::Error {
 public:
  struct FinishedEarly { std::size_t bytes_read; };
  using Variant = std::variant<FinishedEarly, ReadError>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ReadExactError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

class ReadToEndError final : public platform::error::Error {
 public:
  struct TooLong {};
  using Variant = std::variant<TooLong, ReadError>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ReadToEndError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class T> const T* get() const { return std::get_if<T>(&v_); }
  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;

 private:
  Variant v_;
};

// A peer's text made safe to show: invalid UTF-8 and control characters replaced.
std::string shown_peer_text(std::string_view text);

}  // namespace platform::net

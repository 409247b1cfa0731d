/*
 * Renders each error as two strings, a sentence for people and a structured text for logs, and
 * links it to its cause. message() and debug() visit the variant in `v_` with one lambda per
 * alternative and no catch-all, so a new alternative does not compile until both have a text for
 * it. Wrapping errors reuse the inner message, and source() then leads to a cause that the message
 * leaves out. Close reasons and protocol names pass through shown_peer_text() in message(), while
 * debug() hands them to debug_str().
 */
#include "platform/net/errors.hpp"

#include "platform/error/overloaded.hpp"

namespace platform::net {

using platform::error::DebugBuilder;
using platform::error::debug_str;
using platform::error::overloaded;

namespace {

// Formats a code as lowercase hex, so 31 becomes 0x1f. The largest value takes 2 + 16 characters
// and a terminator, 19 bytes, which fits the buffer. The cast makes the argument match %llx on
// platforms where uint64_t is unsigned long.
std::string hex_code(std::uint64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

// Names of the transport error codes a peer may close with.
std::string transport_code_text(std::uint64_t code) {
  switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "aead limit reached";
    case 0x10: return "no viable path";
    default: break;
  }
  // QUIC reserves this range for TLS alerts, with the alert number in the low byte: 0x128 is 296,
  // and 296 - 256 gives "TLS alert 40". A code that is neither named nor in the range, such as
  // 0x11, becomes "error 0x11".
  if (code >= 0x100 && code <= 0x1ff) return "TLS alert " + std::to_string(code - 0x100);
  return "error " + hex_code(code);
}

}  // namespace

// Repairs the encoding first and then filters the repaired string. Each control byte is replaced
// one for one, so "a", newline, "b" becomes "a?b" and a peer cannot break a message over several
// lines. Bytes from 0x80 up are kept, because changing them would damage multi-byte characters.
std::string shown_peer_text(std::string_view text) {
  std::string s = platform::error::lossy_utf8(text);
  for (char& c : s) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would then be negative, pass
    // the test for below 0x20 and be replaced.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
std::string ConnectionError::message() const {
  // Each lambda states std::string as its return type because std::visit needs the same type from
  // all of them; those returning a bare literal would otherwise yield const char*.
  return std::visit(
      overloaded{
          [](const LocallyClosed&) -> std::string { return "closed"; },
          [](const ApplicationClosed& v) -> std::string {
            // An empty reason has its own form, to avoid a colon with nothing after it. Code 7
            // gives "closed by peer (code 7)"; with the reason "bye" it gives "closed by peer: bye
            // (code 7)".
            if (v.reason.empty()) return "closed by peer (code " + std::to_string(v.code) + ")";
            return "closed by peer: " + shown_peer_text(v.reason) + " (code " + std::to_string(v.code) + ")";
          },
          [](const TransportClosed& v) -> std::string {
            // Code 2 with the reason "busy" gives "aborted by peer: connection refused: busy".
            // Without a reason the text stops after the name of the code.
            std::string s = "aborted by peer: " + transport_code_text(v.code);
            if (!v.reason.empty()) s += ": " + shown_peer_text(v.reason);
            return s;
          },
          [](const ProtocolViolation& v) -> std::string { return "the peer broke the QUIC protocol: " + v.detail; },
          [](const TimedOut&) -> std::string { return "timed out: the peer stopped answering"; },
          [](const HandshakeTimedOut&) -> std::string { return "the peer did not answer the handshake in time"; },
          [](const Reset&) -> std::string { return "reset by peer"; },
          [](const PeerKeyMismatch& v) -> std::string {
            // The parenthesis opened here is closed by whichever branch follows. When the error
            // carries no presented key, the sentence mentions just the dialled id.
            std::string s = "the peer's key is not the node id dialled (" + v.expected.short_hex();
            if (v.presented) s += " was dialled, " + v.presented->short_hex() + " answered)";
            else s += " was dialled)";
            return s;
          },
          [](const ProtocolNotOffered& v) -> std::string {
            // ALPN names are byte strings and need not be printable, so the name is filtered like
            // a close reason before it is quoted.
            std::string s = "the peer does not offer the protocol \"";
            s += shown_peer_text(v.alpn);
            s += '"';
            return s;
          },
          [](const KeyRefused&) -> std::string { return "the peer refused this device's key"; },
          [](const HandshakeFailed& v) -> std::string { return "the secure handshake failed: " + v.detail; },
          [](const EndpointClosed&) -> std::string { return "the endpoint was closed"; },
      },
      v_);
}

// Alternatives without data give their bare name, the others their name with the fields. Reasons
// go to debug_str() as they were stored, so a log may show one differently from message().
std::string ConnectionError::debug() const {
  return std::visit(
      overloaded{
          [](const LocallyClosed&) -> std::string { return "LocallyClosed"; },
          [](const ApplicationClosed& v) -> std::string {
            return DebugBuilder("ApplicationClosed")
                .field("code", std::to_string(v.code))
                .field("reason", debug_str(v.reason))
                .finish();
          },
          [](const TransportClosed& v) -> std::string {
            // The transport code is written in hex and the application code above in decimal: the
            // value 10 appears as 0xa here and as 10 there.
            return DebugBuilder("TransportClosed")
                .field("code", hex_code(v.code))
                .field("reason", debug_str(v.reason))
                .finish();
          },
          [](const ProtocolViolation& v) -> std::string {
            return DebugBuilder("ProtocolViolation").item(debug_str(v.detail)).finish();
          },
          [](const TimedOut&) -> std::string { return "TimedOut"; },
          [](const HandshakeTimedOut&) -> std::string { return "HandshakeTimedOut"; },
          [](const Reset&) -> std::string { return "Reset"; },
          [](const PeerKeyMismatch& v) -> std::string {
            // The optional key is first turned into an optional string, so that debug_optional()
            // handles both the present and the absent case.
            return DebugBuilder("PeerKeyMismatch")
                .field("expected", v.expected.debug())
                .field("presented", platform::error::debug_optional(
                                        v.presented ? std::optional(v.presented->debug()) : std::nullopt))
                .finish();
          },
          [](const ProtocolNotOffered& v) -> std::string {
            return DebugBuilder("ProtocolNotOffered").item(debug_str(v.alpn)).finish();
          },
          [](const KeyRefused&) -> std::string { return "KeyRefused"; },
          [](const HandshakeFailed& v) -> std::string {
            return DebugBuilder("HandshakeFailed").item(debug_str(v.detail)).finish();
          },
          [](const EndpointClosed&) -> std::string { return "EndpointClosed"; },
      },
      v_);
}

// ---------------------------------------------------------------------------------------------
std::string BindError::message() const {
  // The sentence for a failed socket names the address but not the system's error. A caller that
  // wants the reason must also follow source().
  return std::visit(overloaded{
                        [](const Socket& v) -> std::string {
                          return "could not bind a UDP socket to " + socket_addr_text(v.addr);
                        },
                        [](const NothingToBind&) -> std::string { return "no address to bind was given"; },
                        [](const Tls& v) -> std::string { return "could not set up the secure transport: " + v.detail; },
                    },
                    v_);
}

std::string BindError::debug() const {
  return std::visit(overloaded{
                        [](const Socket& v) -> std::string {
                          return DebugBuilder("Socket")
                              .field("addr", debug_str(socket_addr_text(v.addr)))
                              .field("error", v.error.debug())
                              .finish();
                        },
                        [](const NothingToBind&) -> std::string { return "NothingToBind"; },
                        [](const Tls& v) -> std::string { return DebugBuilder("Tls").item(debug_str(v.detail)).finish(); },
                    },
                    v_);
}

// Only the Socket alternative holds another error; Tls carries plain text and so has no cause to
// return. The pointer refers to storage inside this BindError and must not be used after it is
// destroyed or assigned over.
const platform::error::Error* BindError::source() const {
  if (const auto* s = std::get_if<Socket>(&v_)) return &s->error;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
const ConnectionError* ConnectError::connection_error() const {
  // source() passes over this object, so callers use this to tell, say, KeyRefused from TimedOut
  // after a failed dial. The result is null for the other alternatives and otherwise lives as long
  // as this ConnectError.
  if (const auto* c = std::get_if<Connection>(&v_)) return &c->error;
  return nullptr;
}

std::string ConnectError::message() const {
  return std::visit(overloaded{
                        [](const NoAddress& v) -> std::string {
                          // With `had_relays` set, the sentence goes on with "(relays are off)",
                          // which tells the user that the address did name relays and why they did
                          // not help.
                          std::string s = "no direct address of node " + v.node_id.short_hex() + " is known";
                          if (v.had_relays) s += " (relays are off)";
                          return s;
                        },
                        [](const InvalidAlpn& v) -> std::string {
                          std::string s = "\"";
                          s += shown_peer_text(v.alpn);
                          s += "\" is not a valid protocol name";
                          return s;
                        },
                        [](const EndpointClosed&) -> std::string { return "the endpoint was closed"; },
                        [](const Connection& v) -> std::string { return v.error.message(); },
                    },
                    v_);
}

// Unlike message(), this keeps the Connection layer around the inner text. That separates a dial
// that ended in EndpointClosed from a connection that did, two cases whose messages are identical.
std::string ConnectError::debug() const {
  return std::visit(overloaded{
                        [](const NoAddress& v) -> std::string {
                          return DebugBuilder("NoAddress")
                              .field("node_id", v.node_id.debug())
                              .field("had_relays", v.had_relays ? "true" : "false")
                              .finish();
                        },
                        [](const InvalidAlpn& v) -> std::string {
                          return DebugBuilder("InvalidAlpn").item(debug_str(v.alpn)).finish();
                        },
                        [](const EndpointClosed&) -> std::string { return "EndpointClosed"; },
                        [](const Connection& v) -> std::string {
                          return DebugBuilder("Connection").item(v.error.debug()).finish();
                        },
                    },
                    v_);
}

// Goes straight to the source of the ConnectionError. message() already repeats that error's
// sentence, so returning the error itself would make a printed chain of causes say it twice.
const platform::error::Error* ConnectError::source() const {
  if (const auto* c = std::get_if<Connection>(&v_)) return c->error.source();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Write and read errors differ only in their first variant: the peer stopped the
// sending, or reset the stream, with an application code.
namespace {

// `E` is the error class and `ByPeer` its first alternative. Callers name both, because neither
// can be deduced from `E::Variant`. The code is appended to the prefix, so 5 can give "stream
// reset by peer: error 5". Why a connection was lost is not said here; stream_source() leads to
// it.
template <class E, class ByPeer>
std::string stream_message(const typename E::Variant& v, const char* by_peer) {
  return std::visit(overloaded{
                        [by_peer](const ByPeer& p) -> std::string { return by_peer + std::to_string(p.code); },
                        [](const typename E::ConnectionLost&) -> std::string { return "connection lost"; },
                        [](const typename E::ClosedStream&) -> std::string { return "closed stream"; },
                        [](const typename E::ZeroRttRejected&) -> std::string { return "0-RTT rejected"; },
                    },
                    v);
}

// Here `by_peer` is the bare name of the alternative, not the start of a sentence as in
// stream_message(). A lost connection includes the debug text of its ConnectionError, so one log
// entry holds the whole story.
template <class E, class ByPeer>
std::string stream_debug(const typename E::Variant& v, const char* by_peer) {
  return std::visit(overloaded{
                        [by_peer](const ByPeer& p) -> std::string {
                          return DebugBuilder(by_peer).item(std::to_string(p.code)).finish();
                        },
                        [](const typename E::ConnectionLost& c) -> std::string {
                          return DebugBuilder("ConnectionLost").item(c.error.debug()).finish();
                        },
                        [](const typename E::ClosedStream&) -> std::string { return "ClosedStream"; },
                        [](const typename E::ZeroRttRejected&) -> std::string { return "ZeroRttRejected"; },
                    },
                    v);
}

// Returns the ConnectionError itself, unlike ConnectError::source(), because "connection lost"
// says nothing about the reason. The pointer refers into `v`, so `v` must be the error's own
// member and not a temporary copy.
template <class E>
const platform::error::Error* stream_source(const typename E::Variant& v) {
  if (const auto* c = std::get_if<typename E::ConnectionLost>(&v)) return &c->error;
  return nullptr;
}

}  // namespace

// `Stopped` is found as WriteError's own alternative, inherited from WriteErrorVariants. The
// prefix has to end in a space, since the number is joined directly to it.
std::string WriteError::message() const {
  return stream_message<WriteError, Stopped>(v_, "sending stopped by peer: error ");
}
std::string WriteError::debug() const { return stream_debug<WriteError, Stopped>(v_, "Stopped"); }
const platform::error::Error* WriteError::source() const { return stream_source<WriteError>(v_); }

// `Reset` is the read alternative that carries a code, not the empty ConnectionError::Reset.
std::string ReadError::message() const { return stream_message<ReadError, Reset>(v_, "stream reset by peer: error "); }
std::string ReadError::debug() const { return stream_debug<ReadError, Reset>(v_, "Reset"); }
const platform::error::Error* ReadError::source() const { return stream_source<ReadError>(v_); }

// ---------------------------------------------------------------------------------------------
std::string ReadExactError::message() const {
  // A failed read keeps its own wording, so callers see "connection lost" from an exact read just
  // as from a plain one. A stream that ended after 3 bytes gives "stream finished early (3 bytes
  // read)".
  return std::visit(overloaded{
                        [](const FinishedEarly& v) -> std::string {
                          return "stream finished early (" + std::to_string(v.bytes_read) + " bytes read)";
                        },
                        [](const ReadError& e) -> std::string { return e.message(); },
                    },
                    v_);
}

// The inner error is wrapped in a `ReadError` tag, which message() does not show.
std::string ReadExactError::debug() const {
  return std::visit(overloaded{
                        [](const FinishedEarly& v) -> std::string {
                          return DebugBuilder("FinishedEarly").item(std::to_string(v.bytes_read)).finish();
                        },
                        [](const ReadError& e) -> std::string { return DebugBuilder("ReadError").item(e.debug()).finish(); },
                    },
                    v_);
}

// Passes over the ReadError, whose sentence message() already gives, to what lies behind it: the
// ConnectionError for a lost connection, and null for a reset, a closed stream or an early finish.
const platform::error::Error* ReadExactError::source() const {
  if (const auto* e = std::get_if<ReadError>(&v_)) return e->source();
  return nullptr;
}

std::string ReadToEndError::message() const {
  return std::visit(overloaded{
                        [](const TooLong&) -> std::string { return "stream too long"; },
                        [](const ReadError& e) -> std::string { return e.message(); },
                    },
                    v_);
}

// The wrapper's tag is `Read` here but `ReadError` in ReadExactError, so code or tests that
// compare debug texts must not treat the two as the same.
std::string ReadToEndError::debug() const {
  return std::visit(overloaded{
                        [](const TooLong&) -> std::string { return "TooLong"; },
                        [](const ReadError& e) -> std::string { return DebugBuilder("Read").item(e.debug()).finish(); },
                    },
                    v_);
}

// Follows the same rule as ReadExactError::source(); TooLong is a limit reached, with no error
// behind it, and gives null.
const platform::error::Error* ReadToEndError::source() const {
  if (const auto* e = std::get_if<ReadError>(&v_)) return e->source();
  return nullptr;
}

}  // namespace platform::net

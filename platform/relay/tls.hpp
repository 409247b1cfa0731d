// TLS 1.3 over a TCP socket for the relay protocol, with GnuTLS driven from
// memory buffers so the socket work stays asynchronous.
//
// The relay presents an X.509 certificate: one the operator gives, or a
// self-signed one over a key it keeps. A client checks it by its pin (SHA-256
// of the certificate's SubjectPublicKeyInfo) when the relay URL carries one,
// else against the system's trusted authorities and the host name.
//
// Threading: a `TlsStream` runs on one strand (one reader and one writer
// coroutine may be in it at once, never on two threads at once). Credentials
// are immutable once made and may be shared across threads.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/relay/auth.hpp"

namespace platform::relay {

using Pin = std::array<std::uint8_t, 32>;

class ServerCredentials {
 public:
  // A PEM certificate chain and its PEM private key.
  static std::expected<ServerCredentials, std::string> from_files(const std::string& cert_file,
                                                                   const std::string& key_file);
  // A self-signed certificate over the Ed25519 key in `key_file`; the key is
  // made (mode 0600) when the file does not exist, so the pin stays the same
  // across restarts.
  static std::expected<ServerCredentials, std::string> self_signed(const std::string& key_file);
  // A self-signed certificate over a fresh key kept in memory.
  static std::expected<ServerCredentials, std::string> ephemeral();

  const Pin& pin() const { return pin_; }
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

  // For the makers above.
  ServerCredentials with(std::shared_ptr<gnutls_certificate_credentials_st> cred, const Pin& pin);

 private:
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
  Pin pin_{};
};

// What a client trusts. Made once (loading the system's authorities reads files).
class ClientCredentials {
 public:
  // With `pin` only that certificate key is accepted; without it the system's
  // authorities are loaded.
  static std::expected<ClientCredentials, std::string> make(const std::optional<Pin>& pin);

  const std::optional<Pin>& pin() const { return pin_; }
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

 private:
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
  std::optional<Pin> pin_;
};

class TlsStream {
 public:
  using Socket = asio::ip::tcp::socket;

  // The relay's side of an accepted socket; `handshake` then runs TLS.
  static std::expected<std::unique_ptr<TlsStream>, std::string> server(Socket socket,
                                                                       const ServerCredentials& cred);
  // The client's side of a connected socket. The handshake checks the relay's
  // certificate as `cred` says; `host` is the name it must carry when no pin is given.
  static std::expected<std::unique_ptr<TlsStream>, std::string> client(Socket socket,
                                                                       const ClientCredentials& cred,
                                                                       const std::string& host);
  // Runs the TLS handshake (and the client's certificate check) to its end.
  asio::awaitable<std::expected<void, std::string>> handshake();

  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Decrypted bytes into `out`; 0 when the other side closed. Takes every whole record
  // already here that fits, not only the first, so a busy stream is read in large steps.
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> out);
  // Whether decrypted or received bytes are waiting, so a read would not wait.
  bool readable_now() const;
  // Encrypts and sends all of `data`; returns when the socket took it.
  asio::awaitable<std::expected<void, std::string>> write(std::span<const std::uint8_t> data);

  // The session's exporter value that proofs are bound to.
  std::expected<Exporter, std::string> exporter() const;

  // The most bytes taken off the socket at a time once reads come back full (64 KiB unless
  // set): a relay keeps it small for its many clients, a client reads its one stream in
  // larger steps.
  void set_max_read(std::size_t bytes) { max_read_chunk_ = bytes; }

  Socket& socket() { return socket_; }
  // Closes the socket: every pending read and write ends with an error.
  void close();

 private:
  TlsStream(Socket socket, gnutls_session_t session);
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t len);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t len);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  asio::awaitable<std::expected<void, std::string>> run_handshake();
  asio::awaitable<std::expected<void, std::string>> fill();
  asio::awaitable<std::expected<void, std::string>> flush();

  Socket socket_;
  gnutls_session_t session_;
  // Bytes off the socket: [in_pos_, in_end_) is not yet given to TLS.
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::size_t read_chunk_;  // grows while reads come back full, up to max_read_chunk_
  std::size_t max_read_chunk_ = 64 * 1024;
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool more_ = false;  // the record being sent is not the last of its write
  asio::steady_timer flushed_;  // wakes those waiting for another's flush
  std::optional<Pin> pin_;  // the client's check of the relay
};

// The pin of a DER certificate: SHA-256 of its SubjectPublicKeyInfo.
std::expected<Pin, std::string> certificate_pin(std::span<const std::uint8_t> der);

}  // namespace platform::relay

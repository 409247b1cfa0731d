// TLS 1.3 for QUIC with raw Ed25519 public keys (internal).
//
// Each side presents its node key as a raw public key (no certificates, no names) and proves
// it in the handshake; each side checks the other's key. `TlsIdentity` holds the credentials
// made from a secret key; sessions are made per connection.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/key.hpp"

namespace platform::net::detail {

class TlsIdentity {
 public:
  static std::expected<TlsIdentity, std::string> make(const SecretKey& key);
  gnutls_certificate_credentials_t cred() const { return cred_.get(); }

 private:
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
};

// A QUIC TLS session offering `alpns` (the client offers exactly one). `ref` is how the
// crypto callbacks find the connection; `verify` runs when the peer's key has arrived.
std::expected<gnutls_session_t, std::string> new_tls_session(const TlsIdentity& id, bool server,
                                                             const std::vector<std::string>& alpns,
                                                             ngtcp2_crypto_conn_ref* ref,
                                                             gnutls_certificate_verify_function* verify);

// The peer's key from the session (raw public key), or why it is not acceptable.
std::expected<NodeId, std::string> tls_peer_key(gnutls_session_t session);

// The negotiated ALPN, empty when none.
std::string tls_selected_alpn(gnutls_session_t session);

}  // namespace platform::net::detail

/*
 * Sets up GnuTLS for QUIC connections in which both sides identify themselves by a raw Ed25519 key
 * instead of a certificate. TlsIdentity::make turns a secret key into credentials, and
 * new_tls_session attaches these to a session for either role. Once the peer's key has arrived in
 * the handshake, tls_peer_key turns it into a NodeId, and tls_selected_alpn reports the agreed
 * protocol. The functions that can fail return their errors as text.
 */
#include "platform/net/quic_tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace platform::net::detail {

namespace {

// QUIC needs TLS 1.3 only and no middlebox compatibility mode.
constexpr const char priority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

std::string tls_text(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

// Frees GnuTLS objects on every path out.
struct Privkey {
  // Stays null until GnuTLS fills it in, so the destructor does nothing if the init call fails.
  // The wrapper is the sole owner; a copy would free the handle twice.
  gnutls_privkey_t k = nullptr;
  ~Privkey() { if (k) gnutls_privkey_deinit(k); }
};
struct Pubkey {
  gnutls_pubkey_t k = nullptr;
  ~Pubkey() { if (k) gnutls_pubkey_deinit(k); }
};
struct X509Privkey {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Privkey() { if (k) gnutls_x509_privkey_deinit(k); }
};
// Owns a buffer that GnuTLS allocated, which must go back through gnutls_free. Mark it secret if
// it holds private key bytes, so that they are wiped before the memory is released.
struct Datum {
  gnutls_datum_t d{};
  bool secret = false;
  ~Datum() {
    if (d.data) {
      if (secret) sodium_memzero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
};

}  // namespace

// The key goes through several forms: raw bytes, an abstract key, an X.509 key object, then PKCS#8
// DER, because the raw-key credentials call at the end takes encoded buffers.
std::expected<TlsIdentity, std::string> TlsIdentity::make(const SecretKey& key) {
  Privkey priv;
  if (int rv = gnutls_privkey_init(&priv.k); rv < 0) return std::unexpected(tls_text("privkey_init", rv));
  // The casts are needed because gnutls_datum_t has no const data pointer. Both parts of an
  // Ed25519 key are 32 bytes.
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key().bytes().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), 32};
  // An Ed25519 public key has a single coordinate, so y is null; the seed goes in as the private
  // part.
  if (int rv = gnutls_privkey_import_ecc_raw(priv.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
    return std::unexpected(tls_text("import key", rv));
  }
  Pubkey pub;
  if (int rv = gnutls_pubkey_init(&pub.k); rv < 0) return std::unexpected(tls_text("pubkey_init", rv));
  if (int rv = gnutls_pubkey_import_privkey(pub.k, priv.k, 0, 0); rv < 0) {
    return std::unexpected(tls_text("public key", rv));
  }
  X509Privkey xpriv;
  if (int rv = gnutls_privkey_export_x509(priv.k, &xpriv.k); rv < 0) {
    return std::unexpected(tls_text("export key", rv));
  }
  Datum pkcs8;
  // Set before the export, so the unencrypted key is wiped on the error returns as well.
  pkcs8.secret = true;
  if (int rv = gnutls_x509_privkey_export2_pkcs8(xpriv.k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d);
      rv < 0) {
    return std::unexpected(tls_text("export key", rv));
  }
  Datum spki;  // the SubjectPublicKeyInfo is the raw-public-key "certificate"
  if (int rv = gnutls_pubkey_export2(pub.k, GNUTLS_X509_FMT_DER, &spki.d); rv < 0) {
    return std::unexpected(tls_text("export public key", rv));
  }
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
    return std::unexpected(tls_text("credentials", rv));
  }
  TlsIdentity id;
  // The identity takes over the credentials before they are filled, so a failure below still
  // releases them.
  id.cred_.reset(cred, gnutls_certificate_free_credentials);
  if (int rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki.d, &pkcs8.d, GNUTLS_X509_FMT_DER, nullptr, 0,
                                                    nullptr, 0, 0);
      rv < 0) {
    return std::unexpected(tls_text("raw public key", rv));
  }
  return id;
}

// On success the caller owns the session and must release it with gnutls_deinit. The session keeps
// plain pointers to the credentials and to ref, so both must outlive it.
std::expected<gnutls_session_t, std::string> new_tls_session(const TlsIdentity& id, bool server,
                                                             const std::vector<std::string>& alpns,
                                                             ngtcp2_crypto_conn_ref* ref,
                                                             gnutls_certificate_verify_function* verify) {
  gnutls_session_t s = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, and GnuTLS leaves raw public keys off unless
  // asked.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK;
  if (int rv = gnutls_init(&s, flags); rv < 0) return std::unexpected(tls_text("session", rv));
  // From here on the session exists, so error returns go through this to release it.
  auto fail = [&](std::string why) {
    gnutls_deinit(s);
    return std::unexpected(std::move(why));
  };
  const char* errpos = nullptr;
  if (int rv = gnutls_priority_set_direct(s, priority, &errpos); rv < 0) return fail(tls_text("priority", rv));
  if (int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                      : ngtcp2_crypto_gnutls_configure_client_session(s);
      rv < 0) {
    return fail("the QUIC crypto layer could not be set up");
  }
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.cred()); rv < 0) {
    return fail(tls_text("credentials", rv));
  }
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);  // both sides prove a key
  // Raw keys carry no chain to check, so accepting or refusing the peer is up to this callback.
  gnutls_session_set_verify_function(s, verify);
  if (!alpns.empty()) {
    std::vector<gnutls_datum_t> d;
    d.reserve(alpns.size());
    for (const auto& a : alpns) {
      // These entries only point into the strings of alpns; GnuTLS copies the names during the
      // call below.
      d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    // Mandatory makes the handshake fail when the two sides share no protocol, instead of going on
    // without one. An empty list skips this and offers none.
    if (int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), GNUTLS_ALPN_MANDATORY);
        rv < 0) {
      return fail(tls_text("protocols", rv));
    }
  }
  // The ngtcp2 helper callbacks fetch the connection through this pointer, so it must stay an
  // ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(s, ref);
  return s;
}

std::expected<NodeId, std::string> tls_peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return std::unexpected(std::string("the peer presented no key"));
  // Checked before parsing, since the bytes are a bare SubjectPublicKeyInfo only for this type.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::unexpected(std::string("the peer presented a certificate instead of a raw key"));
  }
  Pubkey pub;
  if (gnutls_pubkey_init(&pub.k) < 0) return std::unexpected(std::string("out of memory"));
  if (gnutls_pubkey_import(pub.k, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
    return std::unexpected(std::string("the peer's key cannot be read"));
  }
  if (gnutls_pubkey_get_pk_algorithm(pub.k, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return std::unexpected(std::string("the peer's key is not an Ed25519 key"));
  }
  gnutls_ecc_curve_t curve{};
  Datum x;
  // The length is looked at only after the export succeeded, and the 32-byte span below relies on
  // it.
  if (gnutls_pubkey_export_ecc_raw(pub.k, &curve, &x.d, nullptr) < 0 || curve != GNUTLS_ECC_CURVE_ED25519 ||
      x.d.size != 32) {
    return std::unexpected(std::string("the peer's key cannot be read"));
  }
  auto id = NodeId::from_bytes(std::span<const std::uint8_t>(x.d.data, 32));
  if (!id) return std::unexpected(std::string("the peer's key is not a valid Ed25519 key"));
  return *id;
}

std::string tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // No agreed protocol gives an empty string. Otherwise the name is copied, as proto points to
  // memory held by the session.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace platform::net::detail

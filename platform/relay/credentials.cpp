/*
 * Makes the GnuTLS credentials of relay servers and clients, and computes the pin that names a
 * server by its public key. A server's key comes from a certificate and key file, from a key file
 * made on first use, or from memory alone; the last two go through `from_key`, which wraps the key
 * in a new self-signed certificate. GnuTLS reports failure as a negative number, which is turned
 * into error text for the caller, while small owner structs free handles on early returns.
 */
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/crypto/random.hpp"
#include "platform/relay/tls.hpp"

namespace platform::relay {

namespace {

std::string tls_text(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

// Null means failure, with the reason in `err`. The deleter is GnuTLS's own, so the last holder
// releases the credentials.
std::shared_ptr<gnutls_certificate_credentials_st> new_cred(std::string& err) {
  gnutls_certificate_credentials_t c = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv < 0) {
    err = tls_text("credentials", rv);
    return nullptr;
  }
  return {c, gnutls_certificate_free_credentials};
}

// Owns memory that GnuTLS allocated for an export, hence `gnutls_free`. It may hold a private key
// in PEM, so the bytes are zeroed first.
struct Datum {
  gnutls_datum_t d{};
  ~Datum() {
    if (d.data) {
      std::memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
};
// The null start means a key never initialised is not freed. Pass it by reference: a copy would
// free the handle twice.
struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() { if (k) gnutls_x509_privkey_deinit(k); }
};
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  ~X509Crt() { if (c) gnutls_x509_crt_deinit(c); }
};

std::expected<void, std::string> generate_key(X509Key& key) {
  if (int rv = gnutls_x509_privkey_init(&key.k); rv < 0) return std::unexpected(tls_text("key", rv));
  if (int rv = gnutls_x509_privkey_generate2(key.k, GNUTLS_PK_EDDSA_ED25519, 0, 0, nullptr, 0); rv < 0) {
    return std::unexpected(tls_text("generate key", rv));
  }
  return {};
}

// Reads the PEM key in `path`, or makes one there (never replacing a file).
std::expected<void, std::string> load_or_make_key(const std::string& path, X509Key& key) {
  // `key` must arrive empty, since both paths initialise it. A file that exists but cannot be
  // opened takes the path that makes a key too, and ends in an error at the exclusive create.
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (int rv = gnutls_x509_privkey_init(&key.k); rv < 0) return std::unexpected(tls_text("key", rv));
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
    // A file that does not parse is an error, not a reason to make a new key, which would change
    // the server's pin.
    const int rv = gnutls_x509_privkey_import2(key.k, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
    std::memset(pem.data(), 0, pem.size());
    if (rv < 0) return std::unexpected(tls_text(("read key " + path).c_str(), rv));
    return {};
  }
  if (auto made = generate_key(key); !made) return made;
  Datum pem;
  // PKCS #8: the form other tools read for Ed25519 keys.
  if (int rv = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem.d);
      rv < 0) {
    return std::unexpected(tls_text("export key", rv));
  }
  // `O_EXCL` fails if anything is at `path`: of two processes starting together, one keeps its key
  // and the other gets an error. Mode 0600 applies from creation on, so other users have no moment
  // to read it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("create " + path + ": " + std::strerror(errno));
  // A short write counts as failure, and the key must reach the disk before it is reported as
  // made.
  const bool ok = ::write(fd, pem.d.data, pem.d.size) == static_cast<ssize_t>(pem.d.size) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  // A partial file left here would make the next start fail on reading it.
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected("write " + path + ": " + std::strerror(write_errno));
  }
  return {};
}

// Each call makes a new certificate, with a random serial and current dates, yet one key keeps one
// pin. `cred` is moved from only on success.
std::expected<ServerCredentials, std::string> from_key(X509Key& key, ServerCredentials out,
                                                       std::shared_ptr<gnutls_certificate_credentials_st>& cred) {
  X509Crt crt;
  if (int rv = gnutls_x509_crt_init(&crt.c); rv < 0) return std::unexpected(tls_text("certificate", rv));
  auto serial = platform::crypto::random_array<16>();
  // A clear top bit keeps the serial positive as a DER integer: a first byte of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const char cn[] = "relay";
  int rv = gnutls_x509_crt_set_version(crt.c, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size());
  // Starts 86,400 seconds ago, so a peer whose clock is some hours behind does not find it not yet
  // valid.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.c, now - 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.c, now + 20LL * 365 * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.c, key.k);
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return std::unexpected(tls_text("self-signed certificate", rv));
  if (rv = gnutls_certificate_set_x509_key(cred.get(), &crt.c, 1, key.k); rv < 0) {
    return std::unexpected(tls_text("certificate key", rv));
  }
  Datum der;
  if (rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d); rv < 0) {
    return std::unexpected(tls_text("export certificate", rv));
  }
  auto pin = certificate_pin(std::span<const std::uint8_t>(der.d.data, der.d.size));
  if (!pin) return std::unexpected(pin.error());
  return out.with(std::move(cred), *pin);
}

}  // namespace

ServerCredentials ServerCredentials::with(std::shared_ptr<gnutls_certificate_credentials_st> cred,
                                          const Pin& pin) {
  cred_ = std::move(cred);
  pin_ = pin;
  return *this;
}

// Hashes the DER of the public key, not of the whole certificate, so a renewed certificate with
// the same key keeps its pin.
std::expected<Pin, std::string> certificate_pin(std::span<const std::uint8_t> der) {
  gnutls_pubkey_t pub = nullptr;
  if (int rv = gnutls_pubkey_init(&pub); rv < 0) return std::unexpected(tls_text("public key", rv));
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  Datum spki;
  int rv = gnutls_pubkey_import_x509_raw(pub, &in, GNUTLS_X509_FMT_DER, 0);
  if (rv >= 0) rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki.d);
  gnutls_pubkey_deinit(pub);
  if (rv < 0) return std::unexpected(tls_text("certificate key", rv));
  Pin pin;
  if (rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.d.data, spki.d.size, pin.data()); rv < 0) {
    return std::unexpected(tls_text("hash", rv));
  }
  return pin;
}

std::expected<ServerCredentials, std::string> ServerCredentials::from_files(const std::string& cert_file,
                                                                           const std::string& key_file) {
  std::string err;
  auto cred = new_cred(err);
  if (!cred) return std::unexpected(err);
  if (int rv = gnutls_certificate_set_x509_key_file2(cred.get(), cert_file.c_str(), key_file.c_str(),
                                                     GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    return std::unexpected(tls_text(("read " + cert_file + " and " + key_file).c_str(), rv));
  }
  // Will point into memory that `cred` owns, so it is a plain datum: a `Datum` would free it.
  // Index 0, 0 is the first certificate of the first chain.
  gnutls_datum_t der{};
  if (int rv = gnutls_certificate_get_crt_raw(cred.get(), 0, 0, &der); rv < 0) {
    return std::unexpected(tls_text("certificate", rv));
  }
  auto pin = certificate_pin(std::span<const std::uint8_t>(der.data, der.size));
  if (!pin) return std::unexpected(pin.error());
  return ServerCredentials().with(std::move(cred), *pin);
}

std::expected<ServerCredentials, std::string> ServerCredentials::self_signed(const std::string& key_file) {
  std::string err;
  auto cred = new_cred(err);
  if (!cred) return std::unexpected(err);
  X509Key key;
  if (auto loaded = load_or_make_key(key_file, key); !loaded) return std::unexpected(loaded.error());
  return from_key(key, ServerCredentials(), cred);
}

std::expected<ServerCredentials, std::string> ServerCredentials::ephemeral() {
  std::string err;
  auto cred = new_cred(err);
  if (!cred) return std::unexpected(err);
  X509Key key;
  if (auto made = generate_key(key); !made) return std::unexpected(made.error());
  return from_key(key, ServerCredentials(), cred);
}

// With a pin the system trust store is not loaded, so trouble there cannot stop a pinned client.
// The loading call returns a count of certificates, so only a negative result is an error.
std::expected<ClientCredentials, std::string> ClientCredentials::make(const std::optional<Pin>& pin) {
  std::string err;
  auto cred = new_cred(err);
  if (!cred) return std::unexpected(err);
  if (!pin) {
    if (int rv = gnutls_certificate_set_x509_system_trust(cred.get()); rv < 0) {
      return std::unexpected(tls_text("system trust", rv));
    }
  }
  ClientCredentials out;
  out.cred_ = std::move(cred);
  out.pin_ = pin;
  return out;
}

}  // namespace platform::relay

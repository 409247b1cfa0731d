#include "platform/relay/tls.hpp"

#include <gnutls/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace platform::relay {

namespace {

// TLS 1.3 only: the exporter proofs are bound to is defined the 1.3 way.
constexpr const char priority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Bytes taken from the socket at a time: a little for a quiet connection (a relay holds
// many), more while each read comes back full.
constexpr std::size_t min_read_chunk = 4096;

std::string tls_text(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

std::expected<gnutls_session_t, std::string> new_session(unsigned flags, gnutls_certificate_credentials_t cred) {
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, flags | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS); rv < 0) {
    return std::unexpected(tls_text("session", rv));
  }
  int rv = gnutls_priority_set_direct(s, priority, nullptr);
  if (rv >= 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv < 0) {
    gnutls_deinit(s);
    return std::unexpected(tls_text("session settings", rv));
  }
  return s;
}

bool is_ip_literal(const std::string& host) {
  asio::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

TlsStream::TlsStream(Socket socket, gnutls_session_t session)
    : socket_(std::move(socket)), session_(session), read_chunk_(min_read_chunk), flushed_(socket_.get_executor()) {
  // Never fires: cancel() is the signal.
  flushed_.expires_at(asio::steady_timer::time_point::max());
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &TlsStream::push);
  gnutls_transport_set_pull_function(session_, &TlsStream::pull);
  gnutls_transport_set_pull_timeout_function(session_, &TlsStream::pull_timeout);
  // Records go straight to the socket while it has room (see `push`).
  asio::error_code ec;
  socket_.native_non_blocking(true, ec);
}

TlsStream::~TlsStream() { gnutls_deinit(session_); }

ssize_t TlsStream::push(gnutls_transport_ptr_t self, const void* data, std::size_t len) {
  auto* t = static_cast<TlsStream*>(self);
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t left = len;
  // A record goes to the socket at once when nothing is waiting before it: a copy into
  // `out_` and a trip through the reactor less for each. MSG_MORE while the same write has
  // more records to come, so the kernel still sends them in large segments. What the socket
  // does not take now (or an error, which the flush then meets) waits in `out_`.
  if (!t->writing_ && t->out_.empty()) {
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (t->more_ ? MSG_MORE : 0);
    const ssize_t n = ::send(t->socket_.native_handle(), p, left, flags);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (left > 0) t->out_.insert(t->out_.end(), p, p + left);
  return static_cast<ssize_t>(len);
}

ssize_t TlsStream::pull(gnutls_transport_ptr_t self, void* data, std::size_t len) {
  auto* t = static_cast<TlsStream*>(self);
  const std::size_t avail = t->in_end_ - t->in_pos_;
  if (avail == 0) {
    gnutls_transport_set_errno(t->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(avail, len);
  std::memcpy(data, t->in_.data() + t->in_pos_, n);
  t->in_pos_ += n;
  return static_cast<ssize_t>(n);
}

int TlsStream::pull_timeout(gnutls_transport_ptr_t self, unsigned int) {
  auto* t = static_cast<TlsStream*>(self);
  return t->in_end_ > t->in_pos_ ? 1 : 0;
}

asio::awaitable<std::expected<void, std::string>> TlsStream::fill() {
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
  } else if (in_pos_ > 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  // Grown only; the room is written by the read before TLS sees it.
  if (in_.size() < in_end_ + read_chunk_) in_.resize(in_end_ + read_chunk_);
  asio::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + in_end_, read_chunk_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  in_end_ += n;
  if (n == read_chunk_) read_chunk_ = std::max(std::min(read_chunk_ * 2, max_read_chunk_), min_read_chunk);
  if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("connection closed") : ec.message());
  co_return std::expected<void, std::string>{};
}

bool TlsStream::readable_now() const {
  return in_end_ > in_pos_ || gnutls_record_check_pending(session_) > 0;
}

asio::awaitable<std::expected<void, std::string>> TlsStream::flush() {
  // One flusher at a time. The others wait for it, so that a writer never runs
  // ahead of the socket while someone else's flush is stuck.
  while (writing_) {
    asio::error_code ec;
    co_await flushed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  writing_ = true;
  std::vector<std::uint8_t> chunk;
  std::expected<void, std::string> result;
  while (!out_.empty()) {
    chunk.clear();
    chunk.swap(out_);
    asio::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = std::unexpected(ec.message());
      break;
    }
  }
  // Keep the larger buffer for the next round instead of growing a fresh one.
  chunk.clear();
  if (result && out_.capacity() < chunk.capacity()) out_.swap(chunk);
  writing_ = false;
  flushed_.cancel();
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> TlsStream::run_handshake() {
  for (;;) {
    const int rv = gnutls_handshake(session_);
    auto flushed = co_await flush();
    if (!flushed) co_return std::unexpected(flushed.error());
    if (rv == GNUTLS_E_SUCCESS) co_return std::expected<void, std::string>{};
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected("TLS handshake: " + filled.error());
      continue;
    }
    if (gnutls_error_is_fatal(rv)) co_return std::unexpected(tls_text("TLS handshake", rv));
  }
}

asio::awaitable<std::expected<void, std::string>> TlsStream::handshake() {
  auto done = co_await run_handshake();
  if (!done || !pin_) co_return done;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (!certs || n == 0) co_return std::unexpected(std::string("the relay sent no certificate"));
  auto pin = certificate_pin(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!pin) co_return std::unexpected(pin.error());
  if (*pin != *pin_) co_return std::unexpected(std::string("the relay's certificate does not match its pin"));
  co_return std::expected<void, std::string>{};
}

std::expected<std::unique_ptr<TlsStream>, std::string> TlsStream::server(Socket socket,
                                                                         const ServerCredentials& cred) {
  auto s = new_session(GNUTLS_SERVER, cred.get());
  if (!s) return std::unexpected(s.error());
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_IGNORE);
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), *s));
}

std::expected<std::unique_ptr<TlsStream>, std::string> TlsStream::client(Socket socket,
                                                                         const ClientCredentials& cred,
                                                                         const std::string& host) {
  auto s = new_session(GNUTLS_CLIENT, cred.get());
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<TlsStream> t(new TlsStream(std::move(socket), *s));
  if (!host.empty() && !is_ip_literal(host)) {
    gnutls_server_name_set(*s, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  // Without a pin the certificate chain and name are checked in the handshake.
  if (cred.pin()) {
    t->pin_ = cred.pin();
  } else {
    gnutls_session_set_verify_cert(*s, host.c_str(), 0);
  }
  return t;
}

asio::awaitable<std::expected<std::size_t, std::string>> TlsStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t rv = gnutls_record_recv(session_, out.data(), out.size());
    // More records already here go into the same read, while there is room.
    std::size_t got = rv > 0 ? static_cast<std::size_t>(rv) : 0;
    while (rv > 0 && got < out.size() && readable_now()) {
      rv = gnutls_record_recv(session_, out.data() + got, out.size() - got);
      if (rv > 0) got += static_cast<std::size_t>(rv);
    }
    if (!out_.empty()) {
      // Post-handshake answers (a key update) go out with the next flush.
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(flushed.error());
    }
    // What was read is given first; an end or error met after it comes with the next read.
    if (got > 0) co_return got;
    if (rv >= 0) co_return static_cast<std::size_t>(rv);
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected(filled.error());
      continue;
    }
    if (rv == GNUTLS_E_PREMATURE_TERMINATION) co_return std::unexpected(std::string("connection closed"));
    if (gnutls_error_is_fatal(static_cast<int>(rv))) co_return std::unexpected(tls_text("TLS", static_cast<int>(rv)));
  }
}

asio::awaitable<std::expected<void, std::string>> TlsStream::write(std::span<const std::uint8_t> data) {
  const std::size_t record = gnutls_record_get_max_size(session_);
  while (!data.empty()) {
    more_ = data.size() > record;
    const ssize_t rv = gnutls_record_send(session_, data.data(), data.size());
    more_ = false;
    if (rv > 0) {
      data = data.subspan(static_cast<std::size_t>(rv));
    } else if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) {
      co_return std::unexpected(tls_text("TLS", static_cast<int>(rv)));
    }
  }
  co_return co_await flush();
}

std::expected<Exporter, std::string> TlsStream::exporter() const {
  Exporter out{};
  if (int rv = gnutls_prf_rfc5705(session_, wire::exporter_label.size(), wire::exporter_label.data(), 0,
                                  nullptr, out.size(), reinterpret_cast<char*>(out.data()));
      rv < 0) {
    return std::unexpected(tls_text("exporter", rv));
  }
  return out;
}

void TlsStream::close() {
  asio::error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace platform::relay

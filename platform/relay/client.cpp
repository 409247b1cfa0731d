#include "platform/relay/client.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/relay/tls.hpp"
#include "platform/relay/url.hpp"
#include "platform/runtime/mpsc.hpp"

namespace platform::relay {

namespace {

constexpr std::string_view log_target = "platform::relay::client";
// Frames gathered into one TLS write.
constexpr std::size_t write_batch = 16 * 1024;
// Bytes taken from TLS at a time: one whole record.
constexpr std::size_t read_chunk = 16 * 1024;

namespace mpsc = platform::runtime::mpsc;
using namespace asio::experimental::awaitable_operators;
using Frame = std::vector<std::uint8_t>;

template <class T>
asio::awaitable<std::expected<T, std::string>> before(asio::steady_timer& deadline,
                                                      asio::awaitable<std::expected<T, std::string>> op) {
  auto won = co_await (std::move(op) || deadline.async_wait(asio::use_awaitable));
  if (won.index() == 1) co_return std::unexpected(std::string("timed out"));
  co_return std::get<0>(std::move(won));
}

// Reads frames off `tls` into `reader` until one is whole.
asio::awaitable<std::expected<Message, std::string>> read_message(TlsStream& tls, FrameReader& reader) {
  for (;;) {
    auto next = reader.next();
    if (!next) co_return std::unexpected(frame_error_text(next.error()));
    if (*next) co_return std::move(**next);
    auto n = co_await tls.read_some(reader.prepare(read_chunk));
    reader.commit(n ? *n : 0);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(std::string("connection closed"));
  }
}

// Ends when `t` fires or is cancelled; either counts as the signal (a wait that
// ends in an error would not win an `||`).
asio::awaitable<void> signalled(asio::steady_timer& t) {
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

struct RelayClient::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, platform::crypto::Ed25519SigningKey k, RelayClientOptions o, RelayUrl u,
       ClientCredentials c)
      : strand(asio::make_strand(ex)),
        key(std::move(k)),
        opts(std::move(o)),
        url(std::move(u)),
        cred(std::move(c)),
        pause(strand) {
    auto [otx, orx] = mpsc::channel<Frame>(opts.send_queue);
    out_tx.emplace(std::move(otx));
    out_rx.emplace(std::move(orx));
    auto [itx, irx] = mpsc::channel<ReceivedPacket>(opts.recv_queue);
    in_tx.emplace(std::move(itx));
    in_rx.emplace(std::move(irx));
  }

  asio::strand<asio::any_io_executor> strand;
  const platform::crypto::Ed25519SigningKey key;
  const RelayClientOptions opts;
  const RelayUrl url;
  const ClientCredentials cred;

  std::optional<mpsc::Sender<Frame>> out_tx;
  std::optional<mpsc::Receiver<Frame>> out_rx;     // the writer's, on the strand
  std::optional<mpsc::Sender<ReceivedPacket>> in_tx;  // the reader's, on the strand
  std::optional<mpsc::Receiver<ReceivedPacket>> in_rx;

  std::atomic<bool> stopped{false};
  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> welcomed{0}, sent{0}, received{0}, dropped_send{0}, dropped_recv{0};

  mutable std::mutex m;
  std::optional<asio::ip::tcp::endpoint> observed;

  // On the strand.
  TlsStream* current = nullptr;
  asio::ip::tcp::socket* connecting = nullptr;
  asio::steady_timer pause;

  void close_current() {
    if (current) current->close();
    if (connecting) {
      asio::error_code ec;
      connecting->close(ec);
    }
  }

  asio::awaitable<void> run();
  asio::awaitable<bool> session();
  asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> open(asio::steady_timer& deadline);
  asio::awaitable<void> writer(TlsStream& tls, asio::steady_timer& done);
};

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> RelayClient::Core::open(
    asio::steady_timer& deadline) {
  using Result = std::expected<std::unique_ptr<TlsStream>, std::string>;
  asio::ip::tcp::resolver resolver(strand);
  asio::error_code ec;
  auto found = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Result(std::unexpected("resolve " + url.host + ": " + ec.message()));
  std::string last = "no address";
  for (const auto& entry : found) {
    const auto to = entry.endpoint();
    asio::ip::tcp::socket sock(strand);
    sock.open(to.protocol(), ec);
    if (!ec && opts.bind_address) sock.bind(asio::ip::tcp::endpoint(*opts.bind_address, 0), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    connecting = &sock;
    auto won = co_await (sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec)) ||
                         deadline.async_wait(asio::use_awaitable));
    connecting = nullptr;
    if (won.index() == 1) co_return Result(std::unexpected(std::string("timed out")));
    if (ec || stopped) {
      last = ec ? ec.message() : "stopped";
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    auto tls = TlsStream::client(std::move(sock), cred, url.host);
    if (!tls) co_return Result(std::unexpected(tls.error()));
    current = tls->get();
    if (stopped) (*tls)->close();
    auto shaken = co_await before(deadline, (*tls)->handshake());
    current = nullptr;
    if (!shaken) co_return Result(std::unexpected(shaken.error()));
    co_return std::move(*tls);
  }
  co_return Result(std::unexpected("connect: " + last));
}

asio::awaitable<void> RelayClient::Core::writer(TlsStream& tls, asio::steady_timer& done) {
  asio::steady_timer keepalive(strand);
  Frame batch;
  for (;;) {
    keepalive.expires_after(opts.keepalive);
    auto won = co_await (out_rx->recv() || keepalive.async_wait(asio::use_awaitable) || signalled(done));
    batch.clear();
    if (won.index() == 0) {
      auto first = std::get<0>(std::move(won));
      if (!first) co_return;
      batch = std::move(*first);
      // Gather what else is waiting into one TLS write.
      while (batch.size() < write_batch) {
        auto more = out_rx->try_recv();
        if (!more) break;
        batch.insert(batch.end(), more->begin(), more->end());
      }
    } else if (won.index() == 1) {
      Ping ping;
      ping.nonce = platform::crypto::random_array<wire::ping_len>();
      batch = encode(ping);
    } else {
      co_return;
    }
    auto wrote = co_await tls.write(batch);
    if (!wrote) {
      LOG_DEBUG(log_target, "relay write failed", {{"error", wrote.error()}});
      tls.close();
      co_return;
    }
  }
}

asio::awaitable<bool> RelayClient::Core::session() {
  asio::steady_timer deadline(strand);
  deadline.expires_after(opts.connect_timeout);
  auto opened = co_await open(deadline);
  if (!opened) {
    LOG_INFO(log_target, "could not connect to the relay", {{"relay", url.host}, {"error", opened.error()}});
    co_return false;
  }
  std::unique_ptr<TlsStream> tls = std::move(*opened);
  current = tls.get();
  if (stopped) tls->close();
  FrameReader reader;
  const auto fail = [&](const std::string& why) {
    LOG_INFO(log_target, "relay handshake failed", {{"relay", url.host}, {"error", why}});
    current = nullptr;
    tls->close();
  };

  auto first = co_await before(deadline, read_message(*tls, reader));
  if (!first || !std::holds_alternative<Challenge>(*first)) {
    fail(first ? "expected a challenge" : first.error());
    co_return false;
  }
  const auto& challenge = std::get<Challenge>(*first);
  if (challenge.version != wire::protocol_version) {
    fail("the relay speaks protocol version " + std::to_string(challenge.version));
    co_return false;
  }
  auto exporter = tls->exporter();
  if (!exporter) {
    fail(exporter.error());
    co_return false;
  }
  auto sent_auth = co_await tls->write(encode(make_auth(key, challenge.nonce, *exporter)));
  if (!sent_auth) {
    fail(sent_auth.error());
    co_return false;
  }
  auto answer = co_await before(deadline, read_message(*tls, reader));
  if (!answer || !std::holds_alternative<Welcome>(*answer)) {
    fail(!answer ? answer.error()
                 : std::holds_alternative<Refused>(*answer) ? "refused by the relay" : "expected a welcome");
    co_return false;
  }
  deadline.cancel();
  {
    const auto& w = std::get<Welcome>(*answer);
    std::lock_guard lock(m);
    observed = asio::ip::tcp::endpoint(w.address, w.port);
  }
  // Packets queued for an earlier connection are stale now.
  while (out_rx->try_recv()) {
  }
  welcomed.fetch_add(1, std::memory_order_relaxed);
  connected = true;
  LOG_INFO(log_target, "connected to the relay", {{"relay", url.host}});
  if (opts.on_state) opts.on_state(true);

  asio::steady_timer done(strand);
  done.expires_at(asio::steady_timer::time_point::max());
  auto self = shared_from_this();
  auto writer_done = std::make_shared<asio::steady_timer>(strand);
  writer_done->expires_at(asio::steady_timer::time_point::max());
  // Set when the writer has let go; the writer may end first (a failed write), before
  // anyone waits on `writer_done`.
  auto writer_ended = std::make_shared<bool>(false);
  asio::co_spawn(strand, writer(*tls, done), [writer_done, writer_ended](std::exception_ptr) {
    *writer_ended = true;
    writer_done->cancel();
  });

  std::string why = "connection closed";
  asio::steady_timer idle(strand);
  for (;;) {
    idle.expires_after(opts.idle_timeout);
    auto got = co_await before(idle, read_message(*tls, reader));
    if (!got) {
      why = got.error() == "timed out" ? "nothing from the relay for too long" : got.error();
      break;
    }
    if (auto* d = std::get_if<Deliver>(&*got)) {
      ReceivedPacket p{d->peer, std::move(d->data)};
      if (in_tx && in_tx->try_send(std::move(p))) {
        received.fetch_add(1, std::memory_order_relaxed);
      } else {
        dropped_recv.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (std::holds_alternative<Refused>(*got)) {
      why = "closed by the relay";
      break;
    }
    // Pongs only show the relay is there; unknown frames are for later versions.
  }
  connected = false;
  if (opts.on_state) opts.on_state(false);
  current = nullptr;
  tls->close();
  done.cancel();
  // The writer holds the stream; wait until it has let go.
  if (!*writer_ended) {
    asio::error_code ec;
    co_await writer_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  LOG_INFO(log_target, "disconnected from the relay", {{"relay", url.host}, {"reason", why}});
  co_return true;
}

asio::awaitable<void> RelayClient::Core::run() {
  auto backoff = opts.backoff_min;
  std::minstd_rand jitter(std::random_device{}());
  while (!stopped) {
    const bool welcomed_once = co_await session();
    if (stopped) break;
    if (welcomed_once) backoff = opts.backoff_min;
    // Up to a quarter more, so clients that lost one relay do not come back in step.
    const auto extra = std::chrono::milliseconds(jitter() % (backoff.count() / 4 + 1));
    pause.expires_after(backoff + extra);
    asio::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, opts.backoff_max);
  }
}

std::expected<RelayClient, std::string> RelayClient::start(asio::any_io_executor executor,
                                                           platform::crypto::Ed25519SigningKey key,
                                                           RelayClientOptions options) {
  auto url = parse_relay_url(options.url);
  if (!url) return std::unexpected("bad relay URL: " + url.error());
  auto cred = ClientCredentials::make(url->pin);
  if (!cred) return std::unexpected(cred.error());
  auto core = std::make_shared<Core>(std::move(executor), std::move(key), std::move(options), std::move(*url),
                                     std::move(*cred));
  asio::co_spawn(core->strand, [core]() -> asio::awaitable<void> { co_await core->run(); }, asio::detached);
  return RelayClient(std::move(core));
}

RelayClient::~RelayClient() { stop(); }

void RelayClient::stop() {
  if (!core_ || core_->stopped.exchange(true)) return;
  asio::post(core_->strand, [core = core_] {
    core->close_current();
    core->pause.cancel();
    core->in_tx.reset();
  });
}

bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> packet) {
  auto& c = *core_;
  if (!c.connected || packet.size() > wire::max_packet_len) {
    c.dropped_send.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Frame f;
  f.reserve(wire::frame_header_len + wire::key_len + packet.size());
  append_packet_frame(wire::FrameType::send, to, packet, f);
  if (!c.out_tx->try_send(std::move(f))) {
    c.dropped_send.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  c.sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

asio::awaitable<std::optional<ReceivedPacket>> RelayClient::recv() { return core_->in_rx->recv(); }

std::optional<asio::ip::tcp::endpoint> RelayClient::observed_address() const {
  std::lock_guard lock(core_->m);
  return core_->observed;
}

RelayClientStats RelayClient::stats() const {
  const auto& c = *core_;
  RelayClientStats s;
  s.welcomed = c.welcomed.load();
  s.sent = c.sent.load();
  s.received = c.received.load();
  s.dropped_send = c.dropped_send.load();
  s.dropped_recv = c.dropped_recv.load();
  s.connected = c.connected.load();
  return s;
}

}  // namespace platform::relay

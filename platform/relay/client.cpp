#include "platform/relay/client.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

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
// Bytes taken from TLS at a time: many whole records, so that a busy connection hands on
// packets in batches as large as a socket's reader takes datagrams.
constexpr std::size_t read_chunk = 256 * 1024;
// Bytes given to TLS at a time.
constexpr std::size_t write_slice = 256 * 1024;
// Read buffers a client makes for batches to take whole, kept for reuse once given back. With
// all of them out (a consumer that keeps its batches), reads are copied instead: a new buffer
// for each read would cost its pages anew every time.
constexpr std::size_t max_spare_buffers = 4;

namespace mpsc = platform::runtime::mpsc;
using namespace asio::experimental::awaitable_operators;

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

}  // namespace

struct RelayClient::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, platform::crypto::Ed25519SigningKey k, RelayClientOptions o, RelayUrl u,
       ClientCredentials c)
      : strand(asio::make_strand(ex)),
        key(std::move(k)),
        opts(std::move(o)),
        url(std::move(u)),
        cred(std::move(c)),
        pause(strand),
        wake(strand) {
    auto [itx, irx] = mpsc::channel<ReceivedBatch>(std::max<std::size_t>(opts.recv_queue, 1));
    in_tx.emplace(std::move(itx));
    in_rx.emplace(std::move(irx));
  }

  asio::strand<asio::any_io_executor> strand;
  const platform::crypto::Ed25519SigningKey key;
  const RelayClientOptions opts;
  const RelayUrl url;
  const ClientCredentials cred;

  // Frames waiting for the writer. `parked`: the writer waits on `wake` for frames, so the
  // send that finds the buffer empty wakes it. Guarded by out_m.
  std::mutex out_m;
  std::vector<std::uint8_t> outbox;
  bool parked = false;

  std::optional<mpsc::Sender<ReceivedBatch>> in_tx;  // the reader's, on the strand
  std::optional<mpsc::Receiver<ReceivedBatch>> in_rx;
  std::atomic<std::size_t> queued_packets{0};  // in the batches of in_rx, bounded by opts.recv_queue
  // The consumer's: what is left of the batch `recv` hands out a packet at a time.
  std::optional<ReceivedBatch> partial;
  std::size_t partial_at = 0;
  // Read buffers that batches took whole, given back by the consumer for the reads to come.
  std::mutex spare_m;
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t made_buffers = 0;  // the reader's, on the strand

  std::atomic<bool> stopped{false};
  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> welcomed{0}, sent{0}, received{0}, dropped_send{0}, dropped_recv{0};

  mutable std::mutex m;
  std::optional<asio::ip::tcp::endpoint> observed;

  // On the strand.
  TlsStream* current = nullptr;
  asio::ip::tcp::socket* connecting = nullptr;
  asio::steady_timer pause;
  asio::steady_timer wake;  // the writer's: frames to send, the keep-alive's time, or the end
  bool session_over = false;
  bool told_unreachable = false;  // since the last welcome

  void close_current() {
    if (current) current->close();
    if (connecting) {
      asio::error_code ec;
      connecting->close(ec);
    }
  }

  asio::awaitable<void> run();
  asio::awaitable<bool> session(bool quick);
  asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> open(asio::steady_timer& deadline,
                                                                                bool quick);
  asio::awaitable<void> writer(TlsStream& tls);
  void wake_writer();
  // Queues what one read brought for the consumer; what finds no room is dropped and counted.
  void hand_on(ReceivedBatch&& batch);
  // The consumer took `batch` off the channel.
  void taken(const std::optional<ReceivedBatch>& batch) {
    if (batch) queued_packets.fetch_sub(batch->items.size(), std::memory_order_relaxed);
  }
  std::optional<ReceivedPacket> next_of_partial();
  std::vector<std::uint8_t> take_spare() {
    std::lock_guard lock(spare_m);
    if (spare.empty()) return {};
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void keep_spare(std::vector<std::uint8_t>&& b) {
    // Only read buffers (a batch's own copy is the size of its packets) and only a few.
    if (b.size() < read_chunk) return;
    std::lock_guard lock(spare_m);
    if (spare.size() < max_spare_buffers) spare.push_back(std::move(b));
  }
};

void RelayClient::Core::hand_on(ReceivedBatch&& batch) {
  const std::size_t n = batch.items.size();
  if (n == 0) return;
  const std::size_t held = queued_packets.load(std::memory_order_relaxed);
  const std::size_t room = held >= opts.recv_queue ? 0 : opts.recv_queue - held;
  if (room < n) {
    dropped_recv.fetch_add(n - room, std::memory_order_relaxed);
    batch.items.resize(room);
    if (room == 0) return;
  }
  const std::size_t k = batch.items.size();
  queued_packets.fetch_add(k, std::memory_order_relaxed);
  if (in_tx && in_tx->try_send(std::move(batch))) {
    received.fetch_add(k, std::memory_order_relaxed);
  } else {
    queued_packets.fetch_sub(k, std::memory_order_relaxed);
    dropped_recv.fetch_add(k, std::memory_order_relaxed);
  }
}

std::optional<ReceivedPacket> RelayClient::Core::next_of_partial() {
  if (!partial) return std::nullopt;
  const auto& item = partial->items[partial_at];
  const auto data = partial->data(item);
  ReceivedPacket p{item.from, std::vector<std::uint8_t>(data.begin(), data.end())};
  if (++partial_at == partial->items.size()) {
    keep_spare(std::move(partial->bytes));
    partial.reset();
  }
  return p;
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, std::string>> RelayClient::Core::open(
    asio::steady_timer& deadline, bool quick) {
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
    // A new attempt sends a new SYN at once, where the kernel's retries of a lost one wait
    // longer each time: one made while the network was away may wait seconds past its return.
    asio::steady_timer connect_by(strand, deadline.expiry());
    if (quick) connect_by.expires_at(std::min(deadline.expiry(), std::chrono::steady_clock::now() + opts.quick_connect));
    auto won = co_await (sock.async_connect(to, asio::redirect_error(asio::use_awaitable, ec)) ||
                         connect_by.async_wait(asio::use_awaitable));
    connecting = nullptr;
    if (won.index() == 1) co_return Result(std::unexpected(std::string("timed out")));
    if (ec || stopped) {
      last = ec ? ec.message() : "stopped";
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    auto tls = TlsStream::client(std::move(sock), cred, url.host);
    if (!tls) co_return Result(std::unexpected(tls.error()));
    (*tls)->set_max_read(read_chunk);
    current = tls->get();
    if (stopped) (*tls)->close();
    auto shaken = co_await before(deadline, (*tls)->handshake());
    current = nullptr;
    if (!shaken) co_return Result(std::unexpected(shaken.error()));
    co_return std::move(*tls);
  }
  co_return Result(std::unexpected("connect: " + last));
}

asio::awaitable<void> RelayClient::Core::writer(TlsStream& tls) {
  std::vector<std::uint8_t> batch;
  auto ping_at = std::chrono::steady_clock::now() + opts.keepalive;
  while (!session_over) {
    {
      std::lock_guard lock(out_m);
      batch.swap(outbox);
      parked = batch.empty();
    }
    if (batch.empty()) {
      wake.expires_at(ping_at);
      asio::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (session_over) break;
      // Cancelled: frames came (or a wake-up from before, which costs one look).
      if (ec) continue;
      {
        std::lock_guard lock(out_m);
        parked = false;
        batch.swap(outbox);
      }
      Ping ping;
      ping.nonce = platform::crypto::random_array<wire::ping_len>();
      const auto p = encode(ping);
      batch.insert(batch.end(), p.begin(), p.end());
    }
    // In slices, so that the encrypted bytes waiting for the socket stay few.
    std::expected<void, std::string> wrote;
    for (std::size_t at = 0; wrote && at < batch.size(); at += write_slice) {
      wrote = co_await tls.write(std::span(batch).subspan(at, std::min(write_slice, batch.size() - at)));
    }
    batch.clear();
    if (!wrote) {
      LOG_DEBUG(log_target, "relay write failed", {{"error", wrote.error()}});
      tls.close();
      break;
    }
    ping_at = std::chrono::steady_clock::now() + opts.keepalive;
  }
}

void RelayClient::Core::wake_writer() {
  asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
}

asio::awaitable<bool> RelayClient::Core::session(bool quick) {
  asio::steady_timer deadline(strand);
  deadline.expires_after(opts.connect_timeout);
  auto opened = co_await open(deadline, quick);
  if (!opened) {
    // Said once until connected again: while the relay is away, attempts come every second.
    if (!std::exchange(told_unreachable, true)) {
      LOG_INFO(log_target, "could not connect to the relay", {{"relay", url.host}, {"error", opened.error()}});
    } else {
      LOG_DEBUG(log_target, "could not connect to the relay", {{"relay", url.host}, {"error", opened.error()}});
    }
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
  {
    // Packets queued for an earlier connection are stale now.
    std::lock_guard lock(out_m);
    outbox.clear();
    parked = false;
  }
  session_over = false;
  told_unreachable = false;
  welcomed.fetch_add(1, std::memory_order_relaxed);
  connected = true;
  LOG_INFO(log_target, "connected to the relay", {{"relay", url.host}});
  if (opts.on_state) opts.on_state(true);

  auto self = shared_from_this();
  auto writer_done = std::make_shared<asio::steady_timer>(strand);
  writer_done->expires_at(asio::steady_timer::time_point::max());
  // Set when the writer has let go; the writer may end first (a failed write), before
  // anyone waits on `writer_done`.
  auto writer_ended = std::make_shared<bool>(false);
  asio::co_spawn(strand, writer(*tls), [writer_done, writer_ended](std::exception_ptr) {
    *writer_ended = true;
    writer_done->cancel();
  });

  std::string why = "connection closed";
  // The idle limit is watched beside the reads, not raced against each one: a read is
  // then one wait, where a race costs a timer and a cancelled operation every time.
  auto last_rx = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto idle = std::make_shared<asio::steady_timer>(strand);
  auto idled = std::make_shared<bool>(false);
  auto watch_over = std::make_shared<bool>(false);
  asio::co_spawn(
      strand,
      [](std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::chrono::steady_clock::time_point> last,
         std::shared_ptr<bool> timed_out, std::shared_ptr<bool> over, std::chrono::milliseconds limit,
         TlsStream* stream) -> asio::awaitable<void> {
        for (;;) {
          timer->expires_at(*last + limit);
          asio::error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (*over) co_return;
          if (std::chrono::steady_clock::now() >= *last + limit) {
            *timed_out = true;
            stream->close();
            co_return;
          }
        }
      }(idle, last_rx, idled, watch_over, opts.idle_timeout, tls.get()),
      asio::detached);
  bool over = false;
  while (!over) {
    // Every frame already read first, its packets handed on together; then one read.
    ReceivedBatch batch;
    std::size_t packet_bytes = 0;
    for (;;) {
      auto next = reader.next_frame();
      if (!next) {
        why = frame_error_text(next.error());
        over = true;
        break;
      }
      if (!*next) break;
      const FrameView frame = **next;
      if (frame.type == static_cast<std::uint8_t>(wire::FrameType::deliver) && frame.payload.size() >= wire::key_len) {
        ReceivedBatch::Item item;
        std::memcpy(item.from.data(), frame.payload.data(), wire::key_len);
        item.at = static_cast<std::uint32_t>(frame.payload.data() + wire::key_len - reader.data());
        item.len = static_cast<std::uint32_t>(frame.payload.size() - wire::key_len);
        packet_bytes += item.len;
        batch.items.push_back(item);
        continue;
      }
      auto got = decode(frame.type, frame.payload);
      if (!got) {
        why = frame_error_text(got.error());
        over = true;
        break;
      }
      if (std::holds_alternative<Refused>(*got)) {
        why = "closed by the relay";
        over = true;
        break;
      }
      // Pongs only show the relay is there; unknown frames are for later versions.
    }
    if (!batch.items.empty()) {
      // Packets that fill most of the read buffer take it whole, with no copy; fewer get a
      // copy of their own, so that what waits for the consumer stays near its packets' size.
      auto fresh = packet_bytes * 2 >= reader.capacity() ? take_spare() : std::vector<std::uint8_t>();
      if (!fresh.empty() || (packet_bytes * 2 >= reader.capacity() && made_buffers < max_spare_buffers)) {
        if (fresh.empty()) ++made_buffers;
        batch.bytes = reader.swap_buffer(std::move(fresh));
      } else {
        batch.bytes.reserve(packet_bytes);
        for (auto& item : batch.items) {
          const auto* from = reader.data() + item.at;
          item.at = static_cast<std::uint32_t>(batch.bytes.size());
          batch.bytes.insert(batch.bytes.end(), from, from + item.len);
        }
      }
    }
    hand_on(std::move(batch));
    if (over) break;
    auto n = co_await tls->read_some(reader.prepare(read_chunk));
    reader.commit(n ? *n : 0);
    if (!n || *n == 0) {
      why = *idled ? "nothing from the relay for too long" : !n ? n.error() : "connection closed";
      break;
    }
    *last_rx = std::chrono::steady_clock::now();
  }
  // The read buffer stays among the spare ones, for the next connection's reads.
  keep_spare(reader.swap_buffer({}));
  *watch_over = true;
  idle->cancel();
  connected = false;
  if (opts.on_state) opts.on_state(false);
  current = nullptr;
  tls->close();
  session_over = true;
  wake.cancel();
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
  // When the last welcomed connection ended.
  std::optional<std::chrono::steady_clock::time_point> lost_at;
  const auto quick = [&] { return lost_at && std::chrono::steady_clock::now() - *lost_at < opts.quick_for; };
  while (!stopped) {
    const bool welcomed_once = co_await session(quick());
    if (stopped) break;
    if (welcomed_once) {
      backoff = opts.backoff_min;
      lost_at = std::chrono::steady_clock::now();
    }
    const auto wait = quick() ? std::min(backoff, opts.quick_pause) : backoff;
    // Up to a quarter more, so clients that lost one relay do not come back in step.
    const auto extra = std::chrono::milliseconds(jitter() % (wait.count() / 4 + 1));
    pause.expires_after(wait + extra);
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
    core->wake.cancel();
    core->in_tx.reset();
  });
}

bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> packet) {
  auto& c = *core_;
  const std::size_t frame_len = wire::frame_header_len + wire::key_len + packet.size();
  if (!c.connected || packet.size() > wire::max_packet_len) {
    c.dropped_send.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool wake = false;
  {
    std::lock_guard lock(c.out_m);
    if (c.outbox.size() + frame_len > c.opts.send_queue_bytes) {
      c.dropped_send.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    append_packet_frame(wire::FrameType::send, to, packet, c.outbox);
    wake = std::exchange(c.parked, false);
  }
  if (wake) c.wake_writer();
  c.sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::size_t RelayClient::send_segments(const PublicKey& to, std::span<const std::uint8_t> data, std::size_t seg) {
  auto& c = *core_;
  if (seg == 0) seg = data.size();
  const std::size_t count = data.empty() ? 0 : (data.size() + seg - 1) / seg;
  if (!c.connected || seg > wire::max_packet_len) {
    c.dropped_send.fetch_add(count, std::memory_order_relaxed);
    return count;
  }
  std::size_t queued = 0;
  bool wake = false;
  {
    std::lock_guard lock(c.out_m);
    for (std::size_t at = 0; at < data.size(); at += seg) {
      const auto packet = data.subspan(at, std::min(seg, data.size() - at));
      if (c.outbox.size() + wire::frame_header_len + wire::key_len + packet.size() > c.opts.send_queue_bytes) break;
      append_packet_frame(wire::FrameType::send, to, packet, c.outbox);
      ++queued;
    }
    if (queued > 0) wake = std::exchange(c.parked, false);
  }
  if (wake) c.wake_writer();
  c.sent.fetch_add(queued, std::memory_order_relaxed);
  c.dropped_send.fetch_add(count - queued, std::memory_order_relaxed);
  return count - queued;
}

asio::awaitable<std::optional<ReceivedPacket>> RelayClient::recv() {
  auto& c = *core_;
  if (!c.partial) {
    auto b = co_await c.in_rx->recv();
    c.taken(b);
    if (!b) co_return std::nullopt;
    c.partial = std::move(*b);
    c.partial_at = 0;
  }
  co_return c.next_of_partial();
}

std::optional<ReceivedPacket> RelayClient::try_recv() {
  auto& c = *core_;
  if (!c.partial) {
    auto b = c.in_rx->try_recv();
    if (!b) return std::nullopt;
    c.partial = std::move(*b);
    c.partial_at = 0;
    c.taken(c.partial);
  }
  return c.next_of_partial();
}

asio::awaitable<std::optional<ReceivedBatch>> RelayClient::recv_batch() {
  auto b = co_await core_->in_rx->recv();
  core_->taken(b);
  co_return b;
}

std::optional<ReceivedBatch> RelayClient::try_recv_batch() {
  auto b = core_->in_rx->try_recv();
  if (!b) return std::nullopt;
  std::optional<ReceivedBatch> out(std::move(*b));
  core_->taken(out);
  return out;
}

void RelayClient::give_back(ReceivedBatch&& batch) { core_->keep_spare(std::move(batch.bytes)); }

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

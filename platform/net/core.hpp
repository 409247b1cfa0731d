// The transport-neutral state of connections and streams (internal).
//
// `ConnCore` and `StreamCore` hold what the application side sees of a connection and its
// streams: queues of data to send (kept until acknowledged), received data not yet read, the
// codes of resets and stops, the reason the connection ended, and the parked operations that
// wait on all of it. A transport (the QUIC endpoint or the in-process loopback) derives from
// `ConnCore`, moves the bytes, and calls the `on_*` methods. Every member is guarded by the
// owner's mutex (`ConnCore::mu()`): methods marked "mutex held" must be called with it held;
// the application operations take it themselves and never run user code under it.
//
// A stream's received data and its readers have a lock of their own (`rx_mu_`, taken inside
// the owner's mutex, never the other way), so that a reader takes what has arrived without
// waiting for the connection, which holds its mutex through a whole batch of packets. What
// the receive side's state says is written with both held and read under either; only the
// reader's own (the queue of blocks, the parked readers) needs `rx_mu_` alone. Room a reader
// frees goes to the transport through the owner's mutex, in batches where the transport
// asks for them (`credit_batch_`).
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/bytes.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/key.hpp"
#include "platform/net/path.hpp"
#include "platform/net/wait.hpp"

namespace platform::net::detail {

class ConnCore;

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, bool can_send, bool can_recv);
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  std::int64_t id() const { return id_; }
  ConnCore& conn() const { return *conn_; }

  // ---- application side (each takes the mutex) ----
  asio::awaitable<std::expected<void, WriteError>> write_all(Bytes data);
  asio::awaitable<std::expected<void, WriteError>> write_chunks(std::vector<Bytes> parts);
  std::expected<void, ClosedStream> finish();
  std::expected<void, ClosedStream> reset(std::uint64_t code);
  // Waits until the peer stops the stream (its code) or the send side is over (nullopt).
  asio::awaitable<std::expected<std::optional<std::uint64_t>, ConnectionError>> stopped();
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max);
  asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> read_chunks(std::size_t max);
  asio::awaitable<std::expected<Bytes, ReadToEndError>> read_to_end(std::size_t limit);
  std::expected<void, ClosedStream> stop(std::uint64_t code);
  // The handle of a half was dropped: finish the send side unless it was reset; stop the
  // receive side with code 0 unless it ended.
  void release_send();
  void release_recv();

  // ---- transport side (mutex held) ----
  // Sending: data is kept from enqueueing until acknowledged.
  bool has_unsent() const {
    return can_send_ && !send_reset_ && !stop_code_ && !write_closed_ && !stop_pending_ && sent_ < enq_;
  }
  bool fin_pending() const { return fin_wanted() && sent_ == enq_; }
  bool fin_wanted() const {
    return can_send_ && fin_req_ && !fin_sent_ && !send_reset_ && !stop_code_ && !write_closed_ && !stop_pending_;
  }
  std::uint64_t unsent_bytes() const { return enq_ - sent_; }
  bool wants_send() const { return has_unsent() || fin_pending(); }
  // The unsent bytes as up to `max` spans, in order.
  std::size_t unsent_spans(std::span<const std::uint8_t>* out, std::size_t max) const;
  std::uint64_t unsent_offset() const { return sent_; }
  void mark_sent(std::size_t n, bool fin);
  // With `defer_wake`, as `on_data`.
  void on_acked(std::uint64_t end, bool defer_wake = false);
  // The transport refuses further writes: the peer stopped the stream. Its code comes with
  // `on_transport_closed`; writers wait for it until `on_stop_settled`.
  void on_stopped();
  void on_stop_settled();
  // The peer stopped the stream with `code` (used by transports that know it at once).
  void on_peer_stop(std::uint64_t code);
  // Gives up unsent and unacknowledged bytes as if the peer took them (a transport that
  // drops what it will never deliver).
  void swallow_unsent();
  bool stop_pending() const { return stop_pending_ && !write_closed_ && !stop_code_; }
  // Receiving. Bytes that go straight into a waiting reader are reported consumed at once.
  // Gives their number. Takes `rx_mu_` (as do the other receive-side calls here).
  std::size_t on_data(const std::uint8_t* p, std::size_t n, bool fin, bool defer_wake = false);
  // With `defer_wake`, readers that the data should wake (and writers that
  // acknowledgements should) are only marked, and taken out by this once the
  // transport has taken in all it has at hand, to be woken when the
  // connection's lock is released (`WaitQueue::wake_taken`).
  void take_deferred_wakes(std::vector<std::shared_ptr<ParkedOp>>& out);
  bool wake_deferred_pending() const { return wake_deferred_ || writers_deferred_; }
  // Gives the number of unread bytes dropped.
  std::uint64_t on_peer_reset(std::uint64_t code);
  bool accepts_data() const { return can_recv_ && !recv_stopped_ && !peer_reset_; }
  // The connection ended: every parked operation wakes and fails.
  void on_conn_closed(const ConnectionError& why);
  // The transport forgot the stream (both directions over on the wire).
  void on_transport_closed(std::optional<std::uint64_t> code);

  bool send_released() const { return send_released_; }
  bool recv_released() const { return recv_released_; }
  bool transport_closed() const { return transport_closed_; }
  // The only member also read without the mutex (see `RecvStream::buffered`).
  std::uint64_t buffered() const { return buffered_.load(std::memory_order_relaxed); }
  bool is_bidi() const { return can_send_ && can_recv_; }
  // Room readers freed that was not handed to the transport yet (batched; see
  // `ConnCore::credit_batch_`): taken out, and off the connection's count.
  std::uint64_t take_credit();

 private:
  struct Target {  // a reader's buffer that arriving data fills directly
    std::uint8_t* p;
    std::size_t cap;
    std::size_t filled;
    std::size_t wake_at;
  };
  std::optional<WriteError> write_failure() const;  // mutex held
  std::optional<ReadError> read_failure() const;    // mutex held; only when no data is buffered
  // `rx_mu_` held; the caller reports what was taken with `consumed` once it is released.
  std::size_t take_buffered(std::uint8_t* p, std::size_t n);
  Bytes take_front(std::size_t max);  // something is buffered
  // Hands room the reader freed to the transport, now or with a later batch (no lock held).
  void consumed(std::uint64_t n);
  // Up to `max` bytes in at most `most_blocks` pieces, waiting while nothing has arrived;
  // none at the end of the stream.
  asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> take_blocks(std::size_t max, std::size_t most_blocks);
  void discard_buffered();                          // both locks held

  std::shared_ptr<ConnCore> conn_;
  std::int64_t id_;
  bool can_send_;
  bool can_recv_;

  // send side
  std::deque<Bytes> sq_;
  std::uint64_t sq_base_ = 0;  // stream offset of sq_.front()
  std::size_t unsent_idx_ = 0, unsent_off_ = 0;
  std::uint64_t enq_ = 0, sent_ = 0, acked_ = 0;
  bool fin_req_ = false, fin_sent_ = false, send_reset_ = false, write_closed_ = false, stop_pending_ = false;
  std::optional<std::uint64_t> stop_code_;
  bool send_released_ = false;
  WaitQueue writers_;

  // receive side
  static constexpr std::size_t receive_block_size = 16 * 1024;
  mutable std::mutex rx_mu_;
  std::deque<std::vector<std::uint8_t>> rq_;
  std::size_t rq_off_ = 0;  // read offset into rq_.front()
  std::atomic<std::uint64_t> buffered_ = 0;
  bool fin_received_ = false, recv_stopped_ = false, recv_released_ = false;
  std::optional<std::uint64_t> peer_reset_;
  std::optional<ConnectionError> rx_closed_;  // why the connection ended, for readers
  Target* target_ = nullptr;
  WaitQueue readers_;
  std::atomic<std::uint64_t> credit_ = 0;
  bool wake_deferred_ = false;  // the owner's mutex
  bool writers_deferred_ = false;

  bool transport_closed_ = false;
};

using StreamPair = std::pair<std::shared_ptr<StreamCore>, std::shared_ptr<StreamCore>>;

// Subscription to a connection's path events.
struct PathSub {
  std::deque<PathEvent> events;
  bool ended = false;
  WaitQueue waiters;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::mutex& mu, std::shared_ptr<const void> owner, bool is_client);
  virtual ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  std::mutex& mu() const { return mu_; }
  std::uint64_t stable_id() const { return stable_id_; }
  bool is_client() const { return is_client_; }
  // Set once the handshake completed; fixed afterwards.
  const NodeId& remote_node_id() const { return *remote_; }
  const std::string& alpn() const { return alpn_; }

  // ---- application side (each takes the mutex) ----
  asio::awaitable<std::expected<std::shared_ptr<StreamCore>, ConnectionError>> open_stream(bool bidi);
  asio::awaitable<std::expected<std::shared_ptr<StreamCore>, ConnectionError>> accept_bi();
  void close(std::uint64_t code, std::string_view reason);
  asio::awaitable<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const;
  std::vector<PathInfo> paths() const;
  std::shared_ptr<PathSub> subscribe_paths();
  asio::awaitable<std::optional<PathEvent>> next_path_event(std::shared_ptr<PathSub> sub);
  // The last application handle is gone: close with code 0 unless closed already.
  void handles_dropped();
  std::size_t open_stream_count() const;

  // ---- transport side (mutex held) ----
  virtual void stream_send_ready(StreamCore& s) = 0;
  virtual void stream_consumed(StreamCore& s, std::size_t n) = 0;
  virtual void stream_reset(StreamCore& s, std::uint64_t code) = 0;
  virtual void stream_stop(StreamCore& s, std::uint64_t code, std::uint64_t discarded) = 0;
  virtual void stream_released(StreamCore& s) = 0;
  bool is_closed() const { return closed_.has_value(); }
  const std::optional<ConnectionError>& closed_reason_locked() const { return closed_; }

 protected:
  // Opens a local stream if the peer allows one more; nullptr otherwise (mutex held).
  virtual std::shared_ptr<StreamCore> try_open_stream(bool bidi) = 0;
  // Starts closing on the wire (mutex held; not yet closed).
  virtual void do_close(std::uint64_t code, std::string_view reason) = 0;
  virtual std::vector<PathInfo> snapshot_paths() const = 0;  // mutex held

  // mutex held:
  void set_identity(NodeId remote, std::string alpn);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id) const;
  // The same without taking a reference, for lookups per frame; valid only until the stream
  // may be forgotten.
  StreamCore* stream_at(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  std::shared_ptr<StreamCore> add_stream(std::int64_t id, bool can_send, bool can_recv);
  void forget_stream(std::int64_t id);
  void push_incoming(std::shared_ptr<StreamCore> s);
  void wake_openers() { openers_.wake_all(); }
  void emit_path_event(const PathEvent& e);
  // Records why the connection ended and wakes everything that waits on it.
  void set_closed(ConnectionError why);

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::uint64_t send_buffer_limit_ = 1u << 20;  // bytes a stream holds until acknowledged
  // Room that readers free is handed to the transport (`stream_consumed`) once a stream
  // has freed `credit_batch_` bytes or all streams together `credit_conn_batch_`; with 0,
  // at every read. Set before any stream exists. A transport that batches takes the rest
  // with `StreamCore::take_credit` (when it writes, when it forgets a stream); batches well
  // under the windows keep the peer from ever waiting for room held back here.
  std::uint64_t credit_batch_ = 0;
  std::int64_t credit_conn_batch_ = 0;
  // Room freed by readers and not handed over yet, all streams together (may dip below 0
  // for a moment while a reader and a taker pass each other).
  std::atomic<std::int64_t> credit_total_ = 0;

 private:
  friend class StreamCore;
  std::mutex& mu_;
  std::shared_ptr<const void> owner_;
  std::uint64_t stable_id_;
  bool is_client_;
  std::optional<NodeId> remote_;
  std::string alpn_;
  std::optional<ConnectionError> closed_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  WaitQueue acceptors_, openers_, close_waiters_;
  std::vector<std::weak_ptr<PathSub>> subs_;
};

// Keeps a connection open while the application holds any handle of it or of its streams.
class ConnHandle {
 public:
  explicit ConnHandle(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
  ~ConnHandle() { core_->handles_dropped(); }
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  ConnCore& core() const { return *core_; }
  const std::shared_ptr<ConnCore>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<ConnCore> core_;
};

}  // namespace platform::net::detail

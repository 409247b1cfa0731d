// Provider events: what the serving side of the blob protocol tells one
// observer, over one bounded in-process channel shared by every serving task.
//
// The observer learns of connections opening and ending, of each request
// (with a stream of that request's transfer updates), and may be asked
// whether a connection or request may go on and whether a request may send
// more. An `EventMask` decides per family whether nothing is sent, a notice,
// a question, or whether the requests are refused outright.
//
// `EventSender` is a cheap handle; copies share the channel, which closes when
// the last copy is gone. A `TransferReporter` belongs to one request and
// feeds its update stream (at most 32 updates waiting; progress is dropped
// rather than waited for when the stream is full, since `sent_up_to` is an
// absolute offset and the next one carries the whole advance).
//
// Thread-safe: any number of tasks may report through copies of one sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/net/key.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "quay-blobs/error/serve_error.hpp"
#include "quay-blobs/protocol/ranges_seq.hpp"

namespace quay_blobs::provider::events {

using error::ProgressError;
using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using protocol::GetRequest;
using protocol::Hash;

enum class ConnectionEventMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class RequestEventMode : std::uint8_t {
  None = 0,
  Notify = 1,
  Intercept = 2,
  NotifyLog = 3,
  InterceptLog = 4,
  Disabled = 5,
};
enum class ObserveEventMode : std::uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class ThrottleEventMode : std::uint8_t { None = 0, Intercept = 1 };

struct EventMask {
  ConnectionEventMode connected = ConnectionEventMode::None;
  RequestEventMode get = RequestEventMode::None;
  RequestEventMode get_many = RequestEventMode::None;
  RequestEventMode push = RequestEventMode::None;
  ObserveEventMode observe = ObserveEventMode::None;
  ThrottleEventMode throttle = ThrottleEventMode::None;
};

enum class RefusalReason : std::uint8_t { Limit, Permission };
// Accept, or refuse with a reason.
using EventAnswer = std::expected<void, RefusalReason>;
using AnswerSlot = platform::runtime::oneshot::Sender<EventAnswer>;

// The counts of a served request, in this order, and the time since it began.
struct TransferStats {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t bytes_read = 0;
  std::chrono::nanoseconds elapsed{};
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

namespace transfer_update {
// One blob of the request begins.
struct Started {
  Hash hash;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
};
// Data of the current blob is written up to this offset.
struct Progress {
  std::uint64_t sent_up_to = 0;
};
struct Completed {
  TransferStats stats;
};
struct Aborted {
  TransferStats stats;
};
}  // namespace transfer_update
using TransferUpdate = std::variant<transfer_update::Started, transfer_update::Progress,
                                    transfer_update::Completed, transfer_update::Aborted>;
using UpdateReceiver = platform::runtime::mpsc::Receiver<TransferUpdate>;

inline constexpr std::size_t update_capacity = 32;

// The request records of the kinds this program never sends, as far as an
// observer would see them.
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;
};
struct PushRequest {
  Hash hash;
  ChunkRangesSeq ranges;
};
struct ObserveRequest {
  Hash hash;
  ChunkRanges ranges;
};

// The messages, in the order of their kind numbers (`index()`).
namespace proto {
struct ClientConnectedAsk {
  std::uint64_t connection = 0;
  std::optional<platform::net::NodeId> peer;
  AnswerSlot answer;
};
struct ClientConnectedNotice {
  std::uint64_t connection = 0;
  std::optional<platform::net::NodeId> peer;
};
struct ConnectionClosedNotice {
  std::uint64_t connection = 0;
};
template <class R>
struct RequestAsk {
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  R request;
  UpdateReceiver updates;
  AnswerSlot answer;
};
template <class R>
struct RequestNotice {
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  R request;
  UpdateReceiver updates;
};
struct ObserveAsk {
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  ObserveRequest request;
  AnswerSlot answer;
};
struct ObserveNotice {
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  ObserveRequest request;
};
struct ThrottleAsk {
  std::uint64_t connection = 0;
  std::uint64_t request_index = 0;
  std::uint64_t bytes = 0;
  AnswerSlot answer;
};
using GetAsk = RequestAsk<GetRequest>;
using GetNotice = RequestNotice<GetRequest>;
using GetManyAsk = RequestAsk<GetManyRequest>;
using GetManyNotice = RequestNotice<GetManyRequest>;
using PushAsk = RequestAsk<PushRequest>;
using PushNotice = RequestNotice<PushRequest>;
}  // namespace proto

using ProviderProto =
    std::variant<proto::ClientConnectedAsk, proto::ClientConnectedNotice, proto::ConnectionClosedNotice,
                 proto::GetAsk, proto::GetNotice, proto::GetManyAsk, proto::GetManyNotice, proto::PushAsk,
                 proto::PushNotice, proto::ObserveAsk, proto::ObserveNotice, proto::ThrottleAsk>;
using EventReceiver = platform::runtime::mpsc::Receiver<ProviderProto>;

// The per-request handle: sends the request's updates (when logging) and asks
// to throttle (when the mask says so).
class TransferReporter {
 public:
  enum class Updates : std::uint8_t { Off, Quiet, Logging };

  TransferReporter() = default;

  asio::awaitable<std::expected<void, ProgressError>> report_started(std::uint64_t position, Hash hash,
                                                                     std::uint64_t size);
  // Never waits for room; asks to throttle afterwards when that is on.
  asio::awaitable<std::expected<void, ProgressError>> report_progress(std::uint64_t bytes,
                                                                      std::uint64_t sent_up_to);
  asio::awaitable<std::expected<void, ProgressError>> report_completed(TransferStats stats);
  asio::awaitable<std::expected<void, ProgressError>> report_aborted(TransferStats stats);

  Updates updates() const { return mode_; }

 private:
  friend class EventSender;
  struct Throttle {
    platform::runtime::mpsc::Sender<ProviderProto> channel;
    std::uint64_t connection;
    std::uint64_t request_index;
  };
  asio::awaitable<std::expected<void, ProgressError>> send_update(TransferUpdate update);

  std::optional<platform::runtime::mpsc::Sender<TransferUpdate>> tx_;
  Updates mode_ = Updates::Off;
  std::optional<Throttle> throttle_;
};

class EventSender {
 public:
  // No channel: nothing is ever sent.
  EventSender() = default;
  EventSender(EventMask mask, std::optional<platform::runtime::mpsc::Sender<ProviderProto>> inner)
      : mask_(mask), inner_(std::move(inner)) {}

  const EventMask& mask() const { return mask_; }

  asio::awaitable<std::expected<void, ProgressError>> notify_connected(std::uint64_t connection,
                                                                       std::optional<platform::net::NodeId> peer);
  // Sent whatever the mask says, when there is a channel.
  asio::awaitable<std::expected<void, ProgressError>> notify_closed(std::uint64_t connection);
  // Announces a GET before any of its data is sent.
  asio::awaitable<std::expected<TransferReporter, ProgressError>> open_request(GetRequest request,
                                                                               std::uint64_t connection,
                                                                               std::uint64_t request_index);

 private:
  EventMask mask_;
  std::optional<platform::runtime::mpsc::Sender<ProviderProto>> inner_;
};

// A sender with `mask` and the receiving end of a new channel of `capacity`
// messages (at least 1).
std::pair<EventSender, EventReceiver> new_event_channel(std::size_t capacity, EventMask mask);

// The reset code of a request that failed with `e`: 1 for a permission
// refusal, 2 for a limit, 3 for anything else.
std::uint64_t progress_error_code(const ProgressError& e);

// A lost answer of the observer (its answer slot dropped).
ProgressError progress_error_from_channel_error(error::OneshotRecvError e, error::Meta meta = error::Meta());

}  // namespace quay_blobs::provider::events

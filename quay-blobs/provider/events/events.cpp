/*
 * Carries events from serving tasks to one observer and turns its refusals or its absence into
 * errors. A question takes the same path each time: a one-shot pair is made, its sending half
 * travels inside the message, and the caller then waits on the receiving half. Opening a request
 * yields the reporter through which that request's later reports go. The reporter's own stream
 * carries updates, while its throttle questions return to the shared channel.
 */
#include "quay-blobs/provider/events/events.hpp"

namespace quay_blobs::provider::events {

using Result = std::expected<void, ProgressError>;
namespace pe = error::progress_error;

namespace {

// The same meta goes to both the channel error and the progress error wrapped round it.
ProgressError observer_gone(error::Meta meta = error::Meta()) {
  return ProgressError::from(error::ChannelError::from(error::SendError(error::send_error::ReceiverClosed{}), meta),
                             meta);
}

ProgressError refusal(RefusalReason r) {
  if (r == RefusalReason::Limit) return pe::Limit{};
  return pe::Permission{};
}

// Puts `message` on the channel, waiting for room.
asio::awaitable<Result> put(platform::runtime::mpsc::Sender<ProviderProto>& channel, ProviderProto message) {
  auto sent = co_await channel.send(std::move(message));
  if (!sent) co_return std::unexpected(observer_gone());
  co_return Result{};
}

// Waits for the observer's answer to a question already sent.
asio::awaitable<Result> answer_of(platform::runtime::oneshot::Receiver<EventAnswer>& rx) {
  // Empty when the answer slot was dropped unanswered; that is reported as a lost answer, not as a
  // refusal.
  std::optional<EventAnswer> answer = co_await rx.recv();
  if (!answer) {
    co_return std::unexpected(
        progress_error_from_channel_error(error::OneshotRecvError(error::oneshot_recv_error::SenderClosed{})));
  }
  if (!*answer) co_return std::unexpected(refusal(answer->error()));
  co_return Result{};
}

}  // namespace

ProgressError progress_error_from_channel_error(error::OneshotRecvError e, error::Meta meta) {
  return ProgressError::from(error::ChannelError::from(std::move(e), meta), meta);
}

std::uint64_t progress_error_code(const ProgressError& e) {
  if (e.is<ProgressError::Permission>()) return 1;
  if (e.is<ProgressError::Limit>()) return 2;
  return 3;
}

std::pair<EventSender, EventReceiver> new_event_channel(std::size_t capacity, EventMask mask) {
  auto [tx, rx] = platform::runtime::mpsc::channel<ProviderProto>(capacity == 0 ? 1 : capacity);
  return {EventSender(mask, std::move(tx)), std::move(rx)};
}

asio::awaitable<Result> EventSender::notify_connected(std::uint64_t connection,
                                                      std::optional<platform::net::NodeId> peer) {
  if (!inner_ || mask_.connected == ConnectionEventMode::None) co_return Result{};
  if (mask_.connected == ConnectionEventMode::Notify) {
    ProviderProto notice(proto::ClientConnectedNotice{connection, std::move(peer)});
    co_return co_await put(*inner_, std::move(notice));
  }
  // From here the mode is Intercept, and the caller is suspended until the observer answers or
  // drops the slot.
  auto [answer_tx, answer_rx] = platform::runtime::oneshot::channel<EventAnswer>();
  ProviderProto ask(proto::ClientConnectedAsk{connection, std::move(peer), std::move(answer_tx)});
  auto sent = co_await put(*inner_, std::move(ask));
  if (!sent) co_return sent;
  co_return co_await answer_of(answer_rx);
}

asio::awaitable<Result> EventSender::notify_closed(std::uint64_t connection) {
  if (!inner_) co_return Result{};
  ProviderProto notice(proto::ConnectionClosedNotice{connection});
  co_return co_await put(*inner_, std::move(notice));
}

asio::awaitable<std::expected<TransferReporter, ProgressError>> EventSender::open_request(
    GetRequest request, std::uint64_t connection, std::uint64_t request_index) {
  const RequestEventMode mode = mask_.get;
  // Tested before the channel, so a sender without one still refuses a disabled GET.
  if (mode == RequestEventMode::Disabled) co_return std::unexpected(ProgressError(pe::Permission{}));
  TransferReporter reporter;
  // This reporter is Off and has no throttle, so mode None also turns throttle questions off,
  // whatever the mask says of them.
  if (!inner_ || mode == RequestEventMode::None) co_return reporter;

  // The stream is made before the message, because its receiving end has to travel in it.
  auto [updates_tx, updates_rx] = platform::runtime::mpsc::channel<TransferUpdate>(update_capacity);
  const bool logging = mode == RequestEventMode::NotifyLog || mode == RequestEventMode::InterceptLog;
  if (mode == RequestEventMode::Notify || mode == RequestEventMode::NotifyLog) {
    ProviderProto notice(proto::GetNotice{connection, request_index, std::move(request), std::move(updates_rx)});
    auto sent = co_await put(*inner_, std::move(notice));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  } else {
    auto [answer_tx, answer_rx] = platform::runtime::oneshot::channel<EventAnswer>();
    ProviderProto ask(
        proto::GetAsk{connection, request_index, std::move(request), std::move(updates_rx), std::move(answer_tx)});
    auto sent = co_await put(*inner_, std::move(ask));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto accepted = co_await answer_of(answer_rx);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  }
  // Reached only once the notice is queued or the question accepted; on the error paths above
  // updates_tx is destroyed, which ends the stream.
  reporter.tx_ = std::move(updates_tx);
  reporter.mode_ = logging ? TransferReporter::Updates::Logging : TransferReporter::Updates::Quiet;
  if (mask_.throttle == ThrottleEventMode::Intercept) {
    // The reporter keeps its own copy of the shared sender, so the event channel stays open while
    // such a reporter lives.
    reporter.throttle_ = TransferReporter::Throttle{*inner_, connection, request_index};
  }
  co_return reporter;
}

asio::awaitable<Result> TransferReporter::send_update(TransferUpdate update) {
  // A Quiet reporter holds a stream but puts nothing on it.
  if (mode_ != Updates::Logging || !tx_) co_return Result{};
  // This waits for room, so started, completed and aborted updates are not dropped when the stream
  // is full.
  auto sent = co_await tx_->send(std::move(update));
  if (!sent) co_return std::unexpected(observer_gone());
  co_return Result{};
}

asio::awaitable<Result> TransferReporter::report_started(std::uint64_t position, Hash hash, std::uint64_t size) {
  TransferUpdate update(transfer_update::Started{hash, position, size});
  co_return co_await send_update(std::move(update));
}

// The two numbers go different ways: bytes into the throttle question, sent_up_to into the update.
// A second piece of 1024 bytes, for instance, is reported as (1024, 2048).
asio::awaitable<Result> TransferReporter::report_progress(std::uint64_t bytes, std::uint64_t sent_up_to) {
  if (mode_ == Updates::Logging && tx_) {
    auto offered = tx_->try_send(TransferUpdate(transfer_update::Progress{sent_up_to}));
    // A full stream drops the update: the next one carries the whole advance.
    if (!offered && offered.error().is_closed()) co_return std::unexpected(observer_gone());
  }
  // Independent of logging: a Quiet reporter asks too, and a dropped update does not skip the
  // question.
  if (throttle_) {
    auto [answer_tx, answer_rx] = platform::runtime::oneshot::channel<EventAnswer>();
    ProviderProto ask(proto::ThrottleAsk{throttle_->connection, throttle_->request_index, bytes, std::move(answer_tx)});
    auto sent = co_await put(throttle_->channel, std::move(ask));
    if (!sent) co_return sent;
    co_return co_await answer_of(answer_rx);
  }
  co_return Result{};
}

asio::awaitable<Result> TransferReporter::report_completed(TransferStats stats) {
  TransferUpdate update(transfer_update::Completed{stats});
  co_return co_await send_update(std::move(update));
}

asio::awaitable<Result> TransferReporter::report_aborted(TransferStats stats) {
  TransferUpdate update(transfer_update::Aborted{stats});
  co_return co_await send_update(std::move(update));
}

}  // namespace quay_blobs::provider::events

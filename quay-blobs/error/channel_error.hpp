// Errors of the request channel layer: the typed channels between a store's
// clients and its actor (in process), or a byte stream to a store elsewhere.
// None of them is transparent.
#pragma once

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"

namespace quay_blobs::error {

using platform::error::IoError;

namespace send_error {
struct ReceiverClosed {
  static constexpr std::string_view name = "ReceiverClosed";
  std::string text() const { return "Receiver closed"; }
  Meta meta{};
};
struct MaxMessageSizeExceeded {
  static constexpr std::string_view name = "MaxMessageSizeExceeded";
  std::string text() const { return "Maximum message size exceeded"; }
  Meta meta{};
};
struct Io {
  static constexpr std::string_view name = "Io";
  std::string text() const { return "Io error"; }
  IoError source;
  Meta meta{};
};
}  // namespace send_error

// Sending a message (a request or an item) failed.
class SendError final : public TracedVariantError<SendError, send_error::ReceiverClosed,
                                                  send_error::MaxMessageSizeExceeded, send_error::Io> {
 public:
  static constexpr std::string_view type_name = "SendError";
  using ReceiverClosed = send_error::ReceiverClosed;
  using MaxMessageSizeExceeded = send_error::MaxMessageSizeExceeded;
  using Io = send_error::Io;
  using TracedVariantError::TracedVariantError;
};

namespace recv_error {
struct MaxMessageSizeExceeded {
  static constexpr std::string_view name = "MaxMessageSizeExceeded";
  std::string text() const { return "Maximum message size exceeded"; }
  Meta meta{};
};
struct Io {
  static constexpr std::string_view name = "Io";
  std::string text() const { return "Io error"; }
  IoError source;
  Meta meta{};
};
}  // namespace recv_error

// Receiving the next item of a reply or update stream failed.
class RecvError final
    : public TracedVariantError<RecvError, recv_error::MaxMessageSizeExceeded, recv_error::Io> {
 public:
  static constexpr std::string_view type_name = "RecvError";
  using MaxMessageSizeExceeded = recv_error::MaxMessageSizeExceeded;
  using Io = recv_error::Io;
  using TracedVariantError::TracedVariantError;
};

namespace oneshot_recv_error {
struct SenderClosed {
  static constexpr std::string_view name = "SenderClosed";
  std::string text() const { return "Sender closed"; }
  Meta meta{};
};
struct MaxMessageSizeExceeded {
  static constexpr std::string_view name = "MaxMessageSizeExceeded";
  std::string text() const { return "Maximum message size exceeded"; }
  Meta meta{};
};
struct Io {
  static constexpr std::string_view name = "Io";
  std::string text() const { return "Io error"; }
  IoError source;
  Meta meta{};
};
}  // namespace oneshot_recv_error

// Receiving the one reply of a request failed.
class OneshotRecvError final
    : public TracedVariantError<OneshotRecvError, oneshot_recv_error::SenderClosed,
                                oneshot_recv_error::MaxMessageSizeExceeded, oneshot_recv_error::Io> {
 public:
  static constexpr std::string_view type_name = "OneshotRecvError";
  using SenderClosed = oneshot_recv_error::SenderClosed;
  using MaxMessageSizeExceeded = oneshot_recv_error::MaxMessageSizeExceeded;
  using Io = oneshot_recv_error::Io;
  using TracedVariantError::TracedVariantError;
};

namespace request_error {
struct Connection {
  static constexpr std::string_view name = "Connection";
  std::string text() const { return "Error establishing connection"; }
  AnyError source;
  Meta meta{};
};
struct Open {
  static constexpr std::string_view name = "Open";
  std::string text() const { return "Error opening stream"; }
  AnyError source;
  Meta meta{};
};
}  // namespace request_error

// Reaching a store at the other end of a connection failed.
class RequestError final
    : public TracedVariantError<RequestError, request_error::Connection, request_error::Open> {
 public:
  static constexpr std::string_view type_name = "RequestError";
  using Connection = request_error::Connection;
  using Open = request_error::Open;
  using TracedVariantError::TracedVariantError;
};

namespace write_error {
struct Io {
  static constexpr std::string_view name = "Io";
  std::string text() const { return "Error writing to stream"; }
  IoError source;
  Meta meta{};
};
struct MaxMessageSizeExceeded {
  static constexpr std::string_view name = "MaxMessageSizeExceeded";
  std::string text() const { return "Maximum message size exceeded"; }
  Meta meta{};
};
struct Serialize {
  static constexpr std::string_view name = "Serialize";
  std::string text() const { return "Error serializing"; }
  IoError source;
  Meta meta{};
};
}  // namespace write_error

// Writing a request or an item to a byte stream failed.
class WriteError final : public TracedVariantError<WriteError, write_error::Io,
                                                   write_error::MaxMessageSizeExceeded, write_error::Serialize> {
 public:
  static constexpr std::string_view type_name = "WriteError";
  using Io = write_error::Io;
  using MaxMessageSizeExceeded = write_error::MaxMessageSizeExceeded;
  using Serialize = write_error::Serialize;
  using TracedVariantError::TracedVariantError;
};

namespace channel_error {
struct Request {
  static constexpr std::string_view name = "Request";
  std::string text() const { return "Request error"; }
  RequestError source;
  Meta meta{};
};
struct Send {
  static constexpr std::string_view name = "Send";
  std::string text() const { return "Send error"; }
  SendError source;
  Meta meta{};
};
struct MpscRecv {
  static constexpr std::string_view name = "MpscRecv";
  std::string text() const { return "Mpsc recv error"; }
  RecvError source;
  Meta meta{};
};
struct OneshotRecv {
  static constexpr std::string_view name = "OneshotRecv";
  std::string text() const { return "Oneshot recv error"; }
  OneshotRecvError source;
  Meta meta{};
};
struct Recv {
  static constexpr std::string_view name = "Recv";
  std::string text() const { return "Recv error"; }
  IoError source;
  Meta meta{};
};
}  // namespace channel_error

// The request channel's general error: any of the above.
class ChannelError final
    : public TracedVariantError<ChannelError, channel_error::Request, channel_error::Send,
                                channel_error::MpscRecv, channel_error::OneshotRecv, channel_error::Recv> {
 public:
  static constexpr std::string_view type_name = "ChannelError";
  using Request = channel_error::Request;
  using Send = channel_error::Send;
  using MpscRecv = channel_error::MpscRecv;
  using OneshotRecv = channel_error::OneshotRecv;
  using Recv = channel_error::Recv;
  using TracedVariantError::TracedVariantError;

  // The conversions from the specific errors, recording the caller's place.
  static ChannelError from(RequestError e, Meta meta = Meta()) { return Request{std::move(e), std::move(meta)}; }
  static ChannelError from(SendError e, Meta meta = Meta()) { return Send{std::move(e), std::move(meta)}; }
  static ChannelError from(RecvError e, Meta meta = Meta()) { return MpscRecv{std::move(e), std::move(meta)}; }
  static ChannelError from(OneshotRecvError e, Meta meta = Meta()) {
    return OneshotRecv{std::move(e), std::move(meta)};
  }
};

}  // namespace quay_blobs::error

// Errors of the request channel layer: the typed channels between a store's
// clients and its actor (in process), or a byte stream to a store elsewhere.
// None of them is transparent.
#pragma once

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"
#include "quay-blobs/error/variant_kinds.hpp"

namespace quay_blobs::error {

using platform::error::IoError;

class SendError;
namespace send_error {
using ReceiverClosed = Fixed<SendError, "ReceiverClosed", "Receiver closed">;
using MaxMessageSizeExceeded = Fixed<SendError, "MaxMessageSizeExceeded", "Maximum message size exceeded">;
using Io = Sourced<SendError, "Io", "Io error", IoError>;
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

class RecvError;
namespace recv_error {
using MaxMessageSizeExceeded = Fixed<RecvError, "MaxMessageSizeExceeded", "Maximum message size exceeded">;
using Io = Sourced<RecvError, "Io", "Io error", IoError>;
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

class OneshotRecvError;
namespace oneshot_recv_error {
using SenderClosed = Fixed<OneshotRecvError, "SenderClosed", "Sender closed">;
using MaxMessageSizeExceeded = Fixed<OneshotRecvError, "MaxMessageSizeExceeded", "Maximum message size exceeded">;
using Io = Sourced<OneshotRecvError, "Io", "Io error", IoError>;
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

class RequestError;
namespace request_error {
using Connection = Sourced<RequestError, "Connection", "Error establishing connection", AnyError>;
using Open = Sourced<RequestError, "Open", "Error opening stream", AnyError>;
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

class WriteError;
namespace write_error {
using Io = Sourced<WriteError, "Io", "Error writing to stream", IoError>;
using MaxMessageSizeExceeded = Fixed<WriteError, "MaxMessageSizeExceeded", "Maximum message size exceeded">;
using Serialize = Sourced<WriteError, "Serialize", "Error serializing", IoError>;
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

class ChannelError;
namespace channel_error {
using Request = Sourced<ChannelError, "Request", "Request error", RequestError>;
using Send = Sourced<ChannelError, "Send", "Send error", SendError>;
using MpscRecv = Sourced<ChannelError, "MpscRecv", "Mpsc recv error", RecvError>;
using OneshotRecv = Sourced<ChannelError, "OneshotRecv", "Oneshot recv error", OneshotRecvError>;
using Recv = Sourced<ChannelError, "Recv", "Recv error", IoError>;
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

/*
 * Converts between I/O errors, store call errors and the blob API's general error. An I/O error or
 * an early end of stream is stored as Inner, and into_api_error gives that held error back; a
 * channel failure stored as Rpc is flattened to an I/O error kind plus text.
 */
#include "quay-blobs/error/store_error.hpp"

namespace quay_blobs::error {

using platform::error::IoErrorKind;

std::string BlobApiError::structural() const { return Pretty("Io").field("0", render_structural(io_)).finish(); }

StoreRpcError StoreRpcError::from(IoError e) { return Inner{BlobApiError(std::move(e))}; }

StoreRpcError StoreRpcError::unexpected_end_of_stream(Meta meta) {
  return Inner{BlobApiError::io(IoErrorKind::Other, "unexpected end of stream"), std::move(meta)};
}

namespace {

IoErrorKind channel_error_kind(const ChannelError& e) {
  if (const auto* send = e.get_if<ChannelError::Send>()) {
    if (send->source.is<SendError::ReceiverClosed>()) return IoErrorKind::BrokenPipe;
    if (send->source.is<SendError::MaxMessageSizeExceeded>()) return IoErrorKind::InvalidData;
  }
  if (const auto* recv = e.get_if<ChannelError::OneshotRecv>()) {
    if (recv->source.is<OneshotRecvError::SenderClosed>()) return IoErrorKind::BrokenPipe;
    if (recv->source.is<OneshotRecvError::MaxMessageSizeExceeded>()) return IoErrorKind::InvalidData;
  }
  if (const auto* recv = e.get_if<ChannelError::MpscRecv>()) {
    if (recv->source.is<RecvError::MaxMessageSizeExceeded>()) return IoErrorKind::InvalidData;
  }
  // Channel failures matched by no case above, such as the remaining MpscRecv errors, end up here.
  return IoErrorKind::Other;
}

}  // namespace

BlobApiError StoreRpcError::into_api_error() const {
  if (const auto* inner = get_if<Inner>()) return inner->source;
  // An Rpc over a ReceiverClosed send error becomes BrokenPipe; its chain survives only as
  // one-line text.
  const auto& rpc = std::get<Rpc>(v_);
  return BlobApiError::io(channel_error_kind(rpc.source), render_one_line(rpc.source));
}

}  // namespace quay_blobs::error

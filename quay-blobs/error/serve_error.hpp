// Errors of serving blobs to peers: one GET request (`HandleGetError`), the export
// of a blob's verified ranges (`ExportBaoError`) and the reporting of a served
// request's progress (`ProgressError`).
#pragma once

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/channel_error.hpp"
#include "quay-blobs/error/traced_variant.hpp"
#include "quay-blobs/error/variant_kinds.hpp"

namespace quay_blobs::error {

class ProgressError;
namespace progress_error {
using Internal = Transparent<ProgressError, "Internal", ChannelError>;
using Limit = Fixed<ProgressError, "Limit", "limit">;
using Permission = Fixed<ProgressError, "Permission", "permission">;
}  // namespace progress_error

// Reporting a served request's progress to the event listener failed, or the
// listener refused the request.
class ProgressError final : public TracedVariantError<ProgressError, progress_error::Internal,
                                                      progress_error::Limit, progress_error::Permission> {
 public:
  static constexpr std::string_view type_name = "ProgressError";
  using Internal = progress_error::Internal;
  using Limit = progress_error::Limit;
  using Permission = progress_error::Permission;
  using TracedVariantError::TracedVariantError;

  static ProgressError from(ChannelError e, Meta meta = Meta()) { return Internal{std::move(e), std::move(meta)}; }
};

class ExportBaoError;
namespace export_bao_error {
using Send = Sourced<ExportBaoError, "Send", "send error", SendError>;
using MpscRecv = Sourced<ExportBaoError, "MpscRecv", "mpsc recv error", RecvError>;
using OneshotRecv = Sourced<ExportBaoError, "OneshotRecv", "oneshot recv error", OneshotRecvError>;
using Request = Sourced<ExportBaoError, "Request", "request error", RequestError>;
using ExportBaoIo = Sourced<ExportBaoError, "ExportBaoIo", "io error", IoError>;
// `source` is the verified-streaming encoder's error.
using ExportBaoInner = Sourced<ExportBaoError, "ExportBaoInner", "encode error", AnyError>;
using ClientError = Sourced<ExportBaoError, "ClientError", "client error", ProgressError>;
}  // namespace export_bao_error

// Exporting a blob's verified ranges from a store and writing them out failed.
class ExportBaoError final
    : public TracedVariantError<ExportBaoError, export_bao_error::Send, export_bao_error::MpscRecv,
                                export_bao_error::OneshotRecv, export_bao_error::Request,
                                export_bao_error::ExportBaoIo, export_bao_error::ExportBaoInner,
                                export_bao_error::ClientError> {
 public:
  static constexpr std::string_view type_name = "ExportBaoError";
  using Send = export_bao_error::Send;
  using MpscRecv = export_bao_error::MpscRecv;
  using OneshotRecv = export_bao_error::OneshotRecv;
  using Request = export_bao_error::Request;
  using ExportBaoIo = export_bao_error::ExportBaoIo;
  using ExportBaoInner = export_bao_error::ExportBaoInner;
  using ClientError = export_bao_error::ClientError;
  using TracedVariantError::TracedVariantError;

  // The conversions; each records the caller's place.
  static ExportBaoError from(RecvError e, Meta meta = Meta()) { return MpscRecv{std::move(e), std::move(meta)}; }
  static ExportBaoError from(IoError e, Meta meta = Meta()) { return ExportBaoIo{std::move(e), std::move(meta)}; }
  static ExportBaoError from_encoder(AnyError e, Meta meta = Meta()) {
    return ExportBaoInner{std::move(e), std::move(meta)};
  }
  static ExportBaoError from(ProgressError e, Meta meta = Meta()) {
    return ClientError{std::move(e), std::move(meta)};
  }
};

class HandleGetError;
namespace handle_get_error {
using ExportBao = Transparent<HandleGetError, "ExportBao", ExportBaoError>;
using InvalidHashSeq = Fixed<HandleGetError, "InvalidHashSeq", "Invalid hash sequence">;
using InvalidOffset = Fixed<HandleGetError, "InvalidOffset", "Invalid offset">;
}  // namespace handle_get_error

// Serving one GET request failed.
class HandleGetError final
    : public TracedVariantError<HandleGetError, handle_get_error::ExportBao, handle_get_error::InvalidHashSeq,
                                handle_get_error::InvalidOffset> {
 public:
  static constexpr std::string_view type_name = "HandleGetError";
  using ExportBao = handle_get_error::ExportBao;
  using InvalidHashSeq = handle_get_error::InvalidHashSeq;
  using InvalidOffset = handle_get_error::InvalidOffset;
  using TracedVariantError::TracedVariantError;

  static HandleGetError from(ExportBaoError e, Meta meta = Meta()) {
    return ExportBao{std::move(e), std::move(meta)};
  }
};

}  // namespace quay_blobs::error

// StoreMessage: one request record with the channel ends it travels with — its
// reply sender, the update receiver of the three kinds that have one, and the
// caller's log span. A client moves it into the store's command channel; the
// store owns it from then on, and dropping it drops its channels, which ends the
// caller's wait.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "quay-blobs/protocol/bitfield.hpp"
#include "quay-blobs/protocol/items.hpp"
#include "quay-blobs/protocol/request.hpp"

namespace quay_blobs::api {

using namespace quay_blobs::protocol;  // NOLINT: the protocol's vocabulary

// The channel ends a message travels with: a one-answer reply, and the two ends
// of a bounded item stream (replies and updates).
template <class T>
using ReplySender = platform::runtime::oneshot::Sender<T>;
template <class T>
using ItemSender = platform::runtime::mpsc::Sender<T>;
template <class T>
using ItemReceiver = platform::runtime::mpsc::Receiver<T>;

// A request answered by one value.
template <class R, class Reply>
struct OneShotMessage {
  using request_type = R;
  using reply_type = Reply;
  R request;
  ReplySender<Reply> reply;
  platform::log::Span span;
};

// A request answered by a stream of items.
template <class R, class Item>
struct StreamMessage {
  using request_type = R;
  using item_type = Item;
  R request;
  ItemSender<Item> reply;
  platform::log::Span span;
};

// A request whose client keeps sending updates; `Reply` is the reply end.
template <class R, class Reply, class Update>
struct UpdateMessage {
  using request_type = R;
  using update_type = Update;
  R request;
  Reply reply;
  ItemReceiver<Update> updates;
  platform::log::Span span;
};

using ListMsg = StreamMessage<ListRequest, ListItem>;
using BatchMsg = UpdateMessage<BatchRequest, ReplySender<Scope>, BatchMessage>;
using BlobDeleteMsg = OneShotMessage<BlobDeleteRequest, UnitResult>;
using ImportBaoMsg = UpdateMessage<ImportBaoRequest, ReplySender<UnitResult>, BaoImportRun>;
using ExportBaoMsg = StreamMessage<ExportBaoRequest, ExportBaoItem>;
using ExportRangesMsg = StreamMessage<ExportRangesRequest, ExportRangesItem>;
using ObserveMsg = StreamMessage<ObserveRequest, Bitfield>;
using BlobStatusMsg = OneShotMessage<BlobStatusRequest, BlobStatus>;
using ImportBytesMsg = StreamMessage<ImportBytes, ImportProgressItem>;
using ImportByteStreamMsg =
    UpdateMessage<ImportByteStreamRequest, ItemSender<ImportProgressItem>, ByteStreamUpdate>;
using ImportPathMsg = StreamMessage<ImportPathRequest, ImportProgressItem>;
using ExportPathMsg = StreamMessage<ExportPathRequest, ExportProgressItem>;
using ListTagsMsg = OneShotMessage<ListTagsRequest, std::vector<std::expected<TagInfo, BlobApiError>>>;
using SetTagMsg = OneShotMessage<SetTagRequest, UnitResult>;
using DeleteTagsMsg = OneShotMessage<DeleteTagsRequest, std::expected<std::uint64_t, BlobApiError>>;
using RenameTagMsg = OneShotMessage<RenameTagRequest, UnitResult>;
using CreateTagMsg = OneShotMessage<CreateTagRequest, std::expected<Tag, BlobApiError>>;
using ListTempTagsMsg = OneShotMessage<ListTempTagsRequest, std::vector<HashAndFormat>>;
using CreateTempTagMsg = OneShotMessage<CreateTempTagRequest, TempTag>;
using SyncDbMsg = OneShotMessage<SyncDbRequest, UnitResult>;
using WaitIdleMsg = OneShotMessage<WaitIdleRequest, std::monostate>;
using ShutdownMsg = OneShotMessage<ShutdownRequest, std::monostate>;
using ClearProtectedMsg = OneShotMessage<ClearProtectedRequest, UnitResult>;

// In the order of the request index.
using StoreMessage =
    std::variant<ListMsg, BatchMsg, BlobDeleteMsg, ImportBaoMsg, ExportBaoMsg, ExportRangesMsg, ObserveMsg,
                 BlobStatusMsg, ImportBytesMsg, ImportByteStreamMsg, ImportPathMsg, ExportPathMsg, ListTagsMsg,
                 SetTagMsg, DeleteTagsMsg, RenameTagMsg, CreateTagMsg, ListTempTagsMsg, CreateTempTagMsg,
                 SyncDbMsg, WaitIdleMsg, ShutdownMsg, ClearProtectedMsg>;

// The message kind that carries request `R`.
template <class R, std::size_t I = 0>
struct message_for {
  using type = std::conditional_t<
      std::is_same_v<typename std::variant_alternative_t<I, StoreMessage>::request_type, R>,
      std::variant_alternative_t<I, StoreMessage>, typename message_for<R, I + 1>::type>;
};
template <class R>
struct message_for<R, std::variant_size_v<StoreMessage>> {
  using type = void;
};
template <class R>
using message_for_t = typename message_for<R>::type;

// The request record of a message.
Request message_request(const StoreMessage& m);

// "(ObserveRequest { hash: Hash(..) }, Local { avail: 32, cap: 32 }, NoReceiver)".
std::string store_message_debug(const StoreMessage& m);

}  // namespace quay_blobs::api

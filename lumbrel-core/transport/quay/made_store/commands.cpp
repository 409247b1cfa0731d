// The made store's command loop and its export task.
#include <optional>

#include "lumbrel-core/transport/quay/made_store/export.hpp"
#include "lumbrel-core/transport/quay/made_store/made_store.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::transport::quay::made_store {

namespace {

using platform::error::IoErrorKind;
namespace api = quay_blobs::api;
namespace protocol = quay_blobs::protocol;

// The same kind and text as refusal(), wrapped in the error type that the single-reply messages
// carry; the streamed replies put the plain IoError into their own error items.
protocol::BlobApiError refused() { return protocol::BlobApiError::io(IoErrorKind::Unsupported, std::string(refusal_text)); }

// A streamed reply of one item: waits until the requester's stream took it
// (a requester that is gone just loses it), then the sender goes.
template <class Item>
asio::awaitable<void> answer_once(api::ItemSender<Item> reply, Item item) {
  (void)co_await reply.send(std::move(item));
}

template <class Reply>
void answer(api::ReplySender<Reply>& reply, Reply value) {
  (void)std::move(reply).send(std::move(value));
}

MadeExportInput export_input(const MadeStore& store, const ServedFileEntry& entry) {
  MadeExportInput input{entry.file_path, entry.recorded_size, entry.plaintext_hash,
                        current_blob_cipher(*store.served), store.served->outboards, {}};
  if (store.disks) {
    // The disks are copied into the closure, so it stays valid after the store is moved on to the
    // task that finishes the export.
    input.open_on_disk = [disks = *store.disks](blob::MadeBlobReader reader, const std::filesystem::path& path) {
      return publisher::made_blob_open(disks, std::move(reader), path);
    };
  }
  return input;
}

}  // namespace

platform::error::IoError refusal() { return platform::error::IoError(IoErrorKind::Unsupported, std::string(refusal_text)); }

namespace {

// What ends an export: its failure to open as an error item, and a served
// file seen changed noted.
asio::awaitable<void> end_export(MadeStore store, Hash hash, ServedFileEntry entry,
                                 std::expected<MadeExportEnd, platform::error::IoError> ended, MadeExportSink& sink) {
  if (!ended) {
    LOG_DEBUG(log_target, "a blob was not served", {{"error", ended.error().message()}});
    note_served_file_changed(*store.served, hash, entry, false);
    // The error is moved away here, so the log line has to read its message first.
    ExportBaoItem item = io_error_item(std::move(ended.error()));
    (void)co_await sink.send(std::move(item));
    co_return;
  }
  // What counts is whether the sink recorded anything, not the value it recorded, which is passed
  // on as it is. An export that ended in another way than Sent leaves no note here.
  if (*ended == MadeExportEnd::Sent && sink.changed()) {
    LOG_DEBUG(log_target, "a transfer ended early", {{"changed", *sink.changed()}});
    note_served_file_changed(*store.served, hash, entry, *sink.changed());
  }
}

asio::awaitable<void> finish_export(MadeStore store, Hash hash, ServedFileEntry entry,
                                    std::expected<std::shared_ptr<MadeExportRest>, platform::error::IoError> begun,
                                    MadeExportSink sink, platform::runtime::Handle made_blobs) {
  // A failure to begin and a failure while finishing both end up in this one value, so end_export
  // reports them in the same way. The sink belongs to this coroutine and outlives both awaits that
  // borrow it.
  std::expected<MadeExportEnd, platform::error::IoError> ended;
  if (begun) {
    ended = co_await finish_made_export(made_blobs, std::move(*begun), sink);
  } else {
    ended = std::unexpected(std::move(begun.error()));
  }
  co_await end_export(std::move(store), hash, std::move(entry), std::move(ended), sink);
}

}  // namespace

// Returns as soon as the job is queued, so the command loop can take its next message while
// exports overlap. The job owns the store handle and the message, and whatever it leaves undone is
// moved into a detached task.
void made_store_export(MadeStore store, api::ExportBaoMsg msg, platform::runtime::Handle made_blobs) {
  // One blocking job looks the blob up, makes it and queues its items; a
  // worker is woken only for what did not fit, or for a failure.
  const platform::runtime::Handle replies = platform::runtime::Handle::try_current().value_or(made_blobs);
  auto job = [store = std::move(store), msg = std::move(msg), made_blobs, replies]() mutable {
    const Hash hash = msg.request.hash;
    MadeExportSink sink(std::move(msg.reply));
    auto entry = served_blob_lookup(*store.served, hash);
    if (!entry) {
      ExportBaoItem item = io_error_item(std::move(entry.error()));
      // try_send leaves the item intact when it does not take it, so the same item can go to a
      // task that waits for room. The job itself cannot wait there, as it is no coroutine.
      if (!sink.try_send(item)) replies.spawn(answer_once(sink.reply(), std::move(item))).detach();
      return;
    }
    auto begun = begin_made_export(export_input(store, *entry), hash, msg.request.ranges, sink);
    // There are three outcomes: an error, a null pointer when nothing is left to do, and a pointer
    // to the rest still to be finished. Only the null one ends here without a task.
    if (begun && !*begun) return;
    // Chosen before begun is moved away below. A rest that is already made whole only has to be
    // sent and runs on the replies' runtime; a rest still to be made runs on the runtime for made
    // blobs, and so does a failure.
    const platform::runtime::Handle on = begun && made_whole(**begun) ? replies : made_blobs;
    on.spawn(finish_export(std::move(store), hash, std::move(*entry), std::move(begun), std::move(sink), made_blobs))
        .detach();
  };
  made_blobs.spawn_blocking(std::move(job)).detach();
}

// Takes messages one at a time in the order they arrive, until all senders are gone or a Shutdown
// message comes. Exports are handed off at once, but a streamed answer holds the loop until its
// requester's stream took it. Calls that would change blobs or tags are refused, while status and
// observe are answered from the served files.
asio::awaitable<void> made_store_commands(MadeStore store, platform::runtime::mpsc::Receiver<api::StoreMessage> requests,
                                          platform::runtime::Handle made_blobs) {
  namespace ip = protocol::import_progress;
  for (;;) {
    std::optional<api::StoreMessage> next = co_await requests.recv();
    if (!next) break;
    bool shutdown = false;
    api::StoreMessage message = std::move(*next);
    // Moves the sender out of the message into the coroutine's own frame, so the answer does not
    // refer back to the message.
    auto answer_streamed = [&]<class Item>(api::ItemSender<Item>& reply, Item item) {
      return answer_once(std::move(reply), std::move(item));
    };
    // Streamed answers are awaited here, outside the visit.
    std::optional<asio::awaitable<void>> streamed;
    // There is no catch-all arm, so a new message type fails to compile until it is given an
    // answer here. The arms are plain functions and cannot await; they leave a coroutine in
    // streamed instead.
    std::visit(
        platform::error::overloaded{
            [&](api::ListMsg& m) {
              streamed.emplace(answer_streamed(m.reply, protocol::ListItem(std::unexpected(refusal()))));
            },
            [&](api::BatchMsg&) {},
            [&](api::BlobDeleteMsg& m) { answer(m.reply, protocol::UnitResult(std::unexpected(refused()))); },
            [&](api::ImportBaoMsg& m) { answer(m.reply, protocol::UnitResult(std::unexpected(refused()))); },
            [&](api::ExportBaoMsg& m) { made_store_export(store, std::move(m), made_blobs); },
            [&](api::ExportRangesMsg& m) {
              streamed.emplace(answer_streamed(m.reply, protocol::ExportRangesItem(protocol::export_ranges::Error{refusal()})));
            },
            [&](api::ObserveMsg& m) {
              const auto size = served_blob_size(*store.served, m.request.hash);
              // A served blob is reported as complete and an unknown one as an empty bitfield. One
              // item is sent and the stream then ends, so later changes are not reported.
              protocol::Bitfield bitfield = size ? protocol::Bitfield::complete(*size) : protocol::Bitfield{};
              streamed.emplace(answer_streamed(m.reply, std::move(bitfield)));
            },
            [&](api::BlobStatusMsg& m) {
              const auto size = served_blob_size(*store.served, m.request.hash);
              // A blob is either complete or not found here; no partial state is reported.
              answer(m.reply, size ? protocol::BlobStatus(protocol::blob_status::Complete{*size})
                                   : protocol::BlobStatus(protocol::blob_status::NotFound{}));
            },
            [&](api::ImportBytesMsg& m) {
              streamed.emplace(answer_streamed(m.reply, protocol::ImportProgressItem(ip::Error{refusal()})));
            },
            [&](api::ImportByteStreamMsg& m) {
              streamed.emplace(answer_streamed(m.reply, protocol::ImportProgressItem(ip::Error{refusal()})));
            },
            [&](api::ImportPathMsg& m) {
              streamed.emplace(answer_streamed(m.reply, protocol::ImportProgressItem(ip::Error{refusal()})));
            },
            [&](api::ExportPathMsg& m) {
              streamed.emplace(answer_streamed(
                  m.reply, protocol::ExportProgressItem(protocol::export_progress::Error{refusal()})));
            },
            [&](api::ListTagsMsg& m) { answer(m.reply, api::ListTagsMsg::reply_type{}); },
            [&](api::SetTagMsg& m) { answer(m.reply, protocol::UnitResult(std::unexpected(refused()))); },
            [&](api::DeleteTagsMsg& m) { answer(m.reply, api::DeleteTagsMsg::reply_type(std::unexpected(refused()))); },
            [&](api::RenameTagMsg& m) { answer(m.reply, protocol::UnitResult(std::unexpected(refused()))); },
            [&](api::CreateTagMsg& m) { answer(m.reply, api::CreateTagMsg::reply_type(std::unexpected(refused()))); },
            [&](api::ListTempTagsMsg& m) { answer(m.reply, api::ListTempTagsMsg::reply_type{}); },
            // No hook: the tag protects nothing here, and its drop does nothing.
            [&](api::CreateTempTagMsg& m) { answer(m.reply, protocol::TempTag(m.request.value)); },
            [&](api::SyncDbMsg& m) { answer(m.reply, protocol::UnitResult()); },
            [&](api::WaitIdleMsg& m) { answer(m.reply, std::monostate{}); },
            [&](api::ShutdownMsg& m) {
              // The requester gets its answer before the loop ends, so it does not see a closed
              // channel instead.
              answer(m.reply, std::monostate{});
              shutdown = true;
            },
            [&](api::ClearProtectedMsg& m) { answer(m.reply, protocol::UnitResult()); },
        },
        message);
    // At most one arm runs for a message, so there is at most one answer to wait for. It has to be
    // awaited in this pass, because the next one starts with an empty streamed.
    if (streamed) co_await std::move(*streamed);
    if (shutdown) break;
  }
  // Dropping the receiver closes the reply channels of what is still queued.
}

}  // namespace lumbrel_core::transport::quay::made_store

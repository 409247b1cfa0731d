// The made store: the serve-only blob store of one shared coffer. It stores no
// blob bytes: the blob served for a shared file is that file's made blob,
// made on demand from the file where it lies and checked against the outboard
// the files keeper made for it. To the blob provider it is an ordinary store
// reached over the store protocol; its command loop answers export, status
// and observe, answers bookkeeping with neutral results, and refuses the rest
// with "this store only serves blobs".
//
// What it serves comes from the coffer's served version slot: the outboards
// folder, the cipher, the served files and the change callback. A blob whose
// file no longer matches is withdrawn through that callback
// (`forget_made_blob`): it leaves the slot's files, the made store's ready
// set, and the files keeper is told.
//
// Thread-safe: a `MadeStore` is a set of shared handles, cloned into every
// export. Lock order: the made-store slot, the slot's files, the serving
// `State`; nothing awaits under the files lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/message.hpp"

namespace lumbrel_core::transport::quay::made_store {

// The request channel's room, in messages.
inline constexpr std::size_t request_capacity = 64;

// Every refused request gets a fresh error of this kind and text.
inline constexpr std::string_view refusal_text = "this store only serves blobs";
platform::error::IoError refusal();

struct MadeStore {
  // The outboards folder, the cipher, the served files and the change callback.
  SharedServedVersionSlot served;
  // When present, reads of shared files take their disk's turns.
  std::optional<publisher::MadeDisks> disks;
};

// The command loop: answers one request at a time, in arrival order, until
// the channel closes or a ShutdownRequest is answered. Exports are made on
// `made_blobs` and may outlive the loop. Never fails.
asio::awaitable<void> made_store_commands(MadeStore store,
                                          platform::runtime::mpsc::Receiver<quay_blobs::api::StoreMessage> requests,
                                          platform::runtime::Handle made_blobs);

// Starts one export request as a blocking job on `made_blobs`: finds the blob
// in the served version, streams it, and withdraws it when the export shows
// that its file no longer matches. What of a blob made whole did not fit in
// the reply at once (a refusal too) is sent by a task on the calling thread's
// runtime (the one requests come from, `made_blobs` off a runtime): the
// requester takes items there, so the wake-ups between the two stay within
// one runtime's busy workers instead of waking an idle made-blobs worker.
// A larger blob's export goes on as a task on `made_blobs`. Returns at once.
void made_store_export(MadeStore store, quay_blobs::api::ExportBaoMsg msg, platform::runtime::Handle made_blobs);

}  // namespace lumbrel_core::transport::quay::made_store

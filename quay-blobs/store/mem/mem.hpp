// The memory blob store (log target quay_blobs::store::mem): a complete blob
// store held in memory that answers every request of the store protocol.
// Nothing it holds is written anywhere; when it ends, its blobs, tags and
// temporary tags are gone.
//
// The store is one actor task that alone owns its state. Clients reach it
// through `MemStore`, a `BlobStoreClient` over its command channel of 32
// messages; copies share the store. The actor answers cheap requests (tags,
// temporary tags, deletes, status) itself and runs imports, exports,
// observing, listing and batches as command tasks beside it; it applies what
// a finished task leaves (a finished import, the end of a batch) in its own
// loop.
//
// The store ends when `ShutdownRequest` is answered or when its last client
// is gone; running command tasks are then aborted.
//
// Every hash the store completes (a finished import, a verified import that
// reached its last chunk) joins its protected set, and so does every hash a
// verified import is still writing and every hash a tag or a temporary tag
// is set on, so a collection that started before it never sweeps it. `ClearProtectedRequest` empties the set but for the hashes
// being written.
#pragma once

#include <optional>

#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/store/gc/gc.hpp"

namespace quay_blobs::store::mem {

inline constexpr std::string_view log_target = "quay_blobs::store::mem";
inline constexpr std::size_t command_capacity = 32;

struct MemStoreOptions {
  // When present, a collection task runs beside the store.
  std::optional<gc::GcConfig> gc_config;
};

// The client of a memory store.
class MemStore : public api::BlobStoreClient {
 public:
  explicit MemStore(api::BlobStoreClient client) : api::BlobStoreClient(std::move(client)) {}
  const api::BlobStoreClient& client() const { return *this; }
};

// Makes a store and starts its actor (and its collection task, when asked)
// on `runtime`.
MemStore mem_store_create(MemStoreOptions options, const platform::runtime::Handle& runtime);
// The same on the runtime of the calling thread, which must be one of its
// workers or blocking threads.
MemStore mem_store_create(MemStoreOptions options = {});

}  // namespace quay_blobs::store::mem

// The file blob store: `fs_store_load` opens a store in a root folder on a
// runtime of its own and returns `FsStore`, whose client sends every request
// of the store protocol to the store's main actor.
//
// On the store's runtime (threads "quay-blob-store-" + a process-wide count)
// run the main actor, which routes each request: metadata requests to the
// metadata actor (on a thread of its own, "blobs.db"), imports, listings and
// batches to tasks, the per-hash requests to the entity actor of their hash,
// temp-tag and wait-idle requests on the spot. The main actor ends once every
// client handle is gone: it stops its entities, waits for its tasks and lets
// the runtime go.
//
// Root folder: "blobs.db", "data" (per-blob files), "temp" (imports).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/api/client.hpp"
#include "quay-blobs/error/traced_error.hpp"
#include "quay-blobs/store/fs/bao_file/bao_file.hpp"
#include "quay-blobs/store/fs/delete_set/delete_set.hpp"
#include "quay-blobs/store/fs/meta/actor.hpp"
#include "quay-blobs/store/fs/options/options.hpp"
#include "quay-blobs/store/fs/util/entity_manager/entity_manager.hpp"

namespace quay_blobs::store::fs {

using protocol::Hash;
inline constexpr std::string_view log_target = "quay_blobs::store::fs";

// "quay-blob-store-" and the next value of the process-wide counter (from 0).
std::string fs_store_thread_name();

// One hash's storage behind a watch: a lock, a version and a notifier.
struct EntryCell {
  platform::runtime::watch::Sender<bao_file::EntryStorage> storage;
  EntryCell();
  // Back to Initial, waking every watcher; the old storage is dropped after.
  void reset();
};

// A finished import waiting to be made the entry of its hash. What it holds
// beyond these fields belongs to the import bodies.
struct ImportEntry {
  Hash hash;
  protocol::BlobFormat format = protocol::BlobFormat::Raw;
  protocol::Scope scope = 0;
  std::shared_ptr<void> source;
};

namespace internal {
struct ClearScope {
  protocol::Scope scope = 0;
};
struct FinishImport {
  ImportEntry entry;
  api::ItemSender<protocol::ImportProgressItem> reply;
  platform::log::Span span;
};
}  // namespace internal
using FsInternalCommand = std::variant<internal::ClearScope, internal::FinishImport>;
using InternalSender = platform::runtime::mpsc::Sender<FsInternalCommand>;

// What every task and entity of a store shares; never changed after start.
struct StoreTaskContext {
  std::shared_ptr<const options::FsStoreOptions> options;
  meta::CommandSender meta;
  InternalSender internal;
  delete_set::DeleteSetHandle delete_set;
};

using EntityManager = util::entity_manager::EntityManager<StoreTaskContext, EntryCell>;
using EntityContext = EntityManager::Context;
using EntityTaskArg = EntityManager::Arg;

class FsStore {
 public:
  FsStore(api::BlobStoreClient client, InternalSender internal)
      : client_(std::move(client)), internal_(std::move(internal)) {}
  const api::BlobStoreClient& client() const { return client_; }

 private:
  api::BlobStoreClient client_;
  InternalSender internal_;
};

// The error of a load, carrying what failed (an I/O error making the folders,
// the metadata error of opening "blobs.db", a failed start).
using LoadError = quay_blobs::error::AnyError;

asio::awaitable<std::expected<FsStore, LoadError>> fs_store_load(std::filesystem::path root);

// Brings the entity's storage out of Initial and Loading (loading it from the
// metadata on first use).
asio::awaitable<void> entity_load_state(const EntityContext& ctx);
// Saves a partial entry's bitfield when its entity goes idle or stops.
asio::awaitable<void> persist(EntityContext ctx);

}  // namespace quay_blobs::store::fs

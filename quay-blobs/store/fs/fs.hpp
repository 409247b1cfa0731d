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
// the runtime go. The operations themselves (imports, exports, verified
// chunks, observing) are in ops.hpp; a finished import travels from its task
// to its hash's entity over the main actor's internal channel.
//
// Root folder: "blobs.db", "data" (per-blob files), "temp" (imports).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/fs/file.hpp"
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

// Where an import's data sits while its outboard is computed and until it is
// finished: a temp file of the store, the requester's own file (referenced,
// never copied), or bytes in memory.
namespace import_source {
struct TempFile {
  std::filesystem::path path;
  platform::fs::File file;
  std::uint64_t size = 0;
};
struct External {
  std::filesystem::path path;
  platform::fs::File file;
  std::uint64_t size = 0;
};
struct Memory {
  protocol::Bytes bytes;
};
}  // namespace import_source
using ImportSource = std::variant<import_source::TempFile, import_source::External, import_source::Memory>;
std::uint64_t import_source_size(const ImportSource& source);

// A finished import waiting to be made the entry of its hash. The outboard is
// in memory (empty for a blob of one chunk group) or in a closed temp file.
struct ImportEntry {
  Hash hash;
  protocol::BlobFormat format = protocol::BlobFormat::Raw;
  protocol::Scope scope = 0;
  ImportSource source;
  std::variant<protocol::Bytes, std::filesystem::path> outboard;
};
// "ImportEntry { hash: Hash(..), format: Raw, scope: Scope(0), source: Memory(5), outboard: File }".
std::string import_entry_debug(const ImportEntry& entry);

// Makes `target` a copy-on-write clone of `source` (both open); fails where
// the file system cannot, and the caller then copies the bytes.
using CloneFile = std::function<std::expected<void, platform::error::IoError>(const platform::fs::File& source,
                                                                            const platform::fs::File& target)>;
// The system's block clone (FICLONE).
std::expected<void, platform::error::IoError> clone_file_system(const platform::fs::File& source,
                                                                const platform::fs::File& target);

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

// Closes the files of entries put away complete, on the blocking pool and
// without anyone waiting for it: one job, started by the first of them,
// closes what comes within a few milliseconds, so a run of blobs completing
// together costs one hand-off, not one each.
// Thread-safe; a job still queued when the runtime ends never runs, and the
// files it would have closed close with the closer.
class DeferredCloser : public std::enable_shared_from_this<DeferredCloser> {
 public:
  // From a task or job of the store's runtime.
  void close_later(std::shared_ptr<bao_file::EntryStorage> storage);

 private:
  void drain();
  std::mutex mutex_;
  std::vector<std::shared_ptr<bao_file::EntryStorage>> pending_;
  bool scheduled_ = false;
};

// What every task and entity of a store shares; never changed after start.
struct StoreTaskContext {
  std::shared_ptr<const options::FsStoreOptions> options;
  meta::CommandSender meta;
  InternalSender internal;
  delete_set::DeleteSetHandle delete_set;
  CloneFile clone_file = clone_file_system;
  std::shared_ptr<DeferredCloser> closer = std::make_shared<DeferredCloser>();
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
// The same with another clone step (tests stand in for a file system that
// clones, or one that refuses).
asio::awaitable<std::expected<FsStore, LoadError>> fs_store_load(std::filesystem::path root, CloneFile clone_file);

// Brings the entity's storage out of Initial and Loading (loading it from the
// metadata on first use).
asio::awaitable<void> entity_load_state(const EntityContext& ctx);
// Saves a partial entry's bitfield when its entity goes idle or stops.
asio::awaitable<void> persist(EntityContext ctx);

}  // namespace quay_blobs::store::fs
